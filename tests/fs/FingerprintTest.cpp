/*
 * Checks MD5 digests of strings, of whole files and of byte ranges in files. The string digest is
 * held to known values, and the file tests use it as their reference: they write bytes to a
 * temporary directory, digest them from disk and compare with the digest of the same bytes in
 * memory. Refusals are recognised by the error text, often by its prefix alone, so changing those
 * messages breaks these tests.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fs/Fingerprint.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

std::string hexOf(const std::string& s) { return Fingerprint::toHex(Fingerprint::ofString(s)); }

// std::mt19937 gives the same sequence for a seed on every platform, so a failing size can be
// reproduced.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

using TestSupport::transientText;

// The 80-byte input runs past MD5's 64-byte block. The digest itself is 16 raw bytes, written as
// 32 hex digits.
TEST(FingerprintString, KnownDigests) {
  const struct {
    const char* input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) { EXPECT_EQ(hexOf(c.input), c.hex) << c.input; }
  EXPECT_EQ(Fingerprint::ofString("abc").size(), 16u);
}

TEST(FingerprintString, HexIsLowercaseHighNibbleFirst) {
  // The explicit length 4 is needed because the literal begins with a zero byte, which would
  // otherwise end it at once. 0x0a shows that a leading zero digit is kept.
  EXPECT_EQ(Fingerprint::toHex(std::string("\x00\xff\x0a\xa0", 4)), "00ff0aa0");
  EXPECT_EQ(Fingerprint::toHex(Fingerprint::dummy), "");
}

class FingerprintFile : public ::testing::Test {
 protected:
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
};

// The last size is 9449529 bytes: 18 full blocks of 524288 and a tail of 12345.
TEST_F(FingerprintFile, WholeFileMatchesTheDigestOfItsBytes) {
  // Sizes around the read block (512 KiB) catch a lost or doubled tail block; from 8 MB
  // on the file is read ahead on a thread of its own, whose ring of pieces wraps.
  for (size_t size : {size_t{0}, size_t{1}, size_t{524287}, size_t{524288}, size_t{524289}, size_t{3000001},
                      size_t{8} << 20, (size_t{9} << 20) + 12345}) {
    std::string data = randomBytes(size, static_cast<unsigned>(size));
    TestSupport::writeFile(dir / "f", data);
    EXPECT_EQ(Fingerprint::ofFile(root, Path::fromString("f")), Fingerprint::ofString(data)) << size;
  }
}

TEST_F(FingerprintFile, ErrorsNameTheDigestedPath) {
  std::string missing = dir / "missing";
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofFile(root, Path::fromString("missing")); }),
                               "Error in digesting " + missing + ":\n"));
  // Linux lets a directory be opened read-only, so a failing open cannot be what this case relies
  // on.
  mkdir((dir / "d").c_str(), 0755);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofFile(root, Path::fromString("d")); }),
                               "Error in digesting " + dir / "d" + ":\n"));
}

TEST_F(FingerprintFile, ASubfileBehindALinkIsNotRead) {
  // A companion file replaced by a link to a file elsewhere must not be digested.
  TestSupport::writeFile(dir / "outside", "secret data");
  // The target exists and holds 11 bytes, so the six asked for below would be available if the
  // link were followed; the link itself must cause the error.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "companion").c_str()), 0);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofSubfile(dir / "companion", 0, 6); }),
                               "Error in digesting subfile:\n"));
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofFullPath(dir / "companion"); }),
                               "Error in digesting " + dir / "companion" + ":\n"));
}

TEST_F(FingerprintFile, PipesAndSocketsAreRefusedWithoutBlocking) {
  // Opening a pipe without a writer for reading would wait forever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofFile(root, Path::fromString("fifo")); }),
                               "Error in digesting " + dir / "fifo" + ":\n"));
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofSubfile(dir / "fifo", 0, 10); }),
                               "Error in digesting subfile:\n"));

  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  // sun_path is a fixed array. The strict comparison leaves room for the closing zero that the
  // zeroed addr supplies.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofFile(root, Path::fromString("sock")); }),
                               "Error in digesting " + sockPath + ":\n"));
  close(s);
}

// The regions include an empty one, one starting on the block boundary at 524288, and some that
// end exactly where the file does: 100 + 1199900 and 1199999 + 1 are both 1200000.
TEST_F(FingerprintFile, SubfileDigestsExactlyTheRegion) {
  std::string data = randomBytes(1200000, 7);
  std::string path = dir / "f";
  TestSupport::writeFile(path, data);
  const struct {
    Uutil::FileSize offset, length;
  } cases[] = {{0, 0}, {0, 1200000}, {1, 10}, {524288, 524288}, {100, 1199900}, {1199999, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(Fingerprint::ofSubfile(path, c.offset, c.length),
              Fingerprint::ofString(data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length))))
        << c.offset << "+" << c.length;
}

TEST_F(FingerprintFile, SubfileTruncationAndSizeLimit) {
  std::string path = dir / "f";
  TestSupport::writeFile(path, std::string(1000, 'x'));
  std::string truncated = "Error in digesting subfile '" + path + "': truncated file";
  EXPECT_EQ(transientText([&] { Fingerprint::ofSubfile(path, 0, 1001); }), truncated);
  EXPECT_EQ(transientText([&] { Fingerprint::ofSubfile(path, 990, 11); }), truncated);
  // Reading from beyond the end is no system error, so this case has to be recognised from the
  // missing bytes.
  EXPECT_EQ(transientText([&] { Fingerprint::ofSubfile(path, 2000, 1); }), truncated);
  // The limit itself is accepted (and then runs into the end of this small file).
  EXPECT_EQ(transientText([&] { Fingerprint::ofSubfile(path, 0, Fingerprint::maxSubfileLength); }), truncated);
  // One byte over the limit is refused for its size, and that must win over the truncation this
  // small file would otherwise report.
  EXPECT_EQ(transientText([&] { Fingerprint::ofSubfile(path, 0, Fingerprint::maxSubfileLength + 1); }),
            "File '" + path + "' too big for fingerprinting");
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fingerprint::ofSubfile(dir / "missing", 0, 1); }),
                               "Error in digesting subfile:\n"));
}

}  // namespace
