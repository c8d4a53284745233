#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fs/Fd.h"
#include "fs/Fingerprint.h"
#include "support/TestSupport.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A batch mixing what the scan hands over: files small and large (the largest read as
// it goes, not whole), empty, and entries that are no regular file or have gone. Each
// file's digest is its own, in its place; the others give nothing, and nothing blocks.
TEST(FingerprintFilesIn, EachFileGetsItsOwnDigestAndTheRestNothing) {
  TestSupport::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // none: not a regular file, or missing
  };
  std::vector<Case> cases = {
      {"empty", std::string()},
      {"small", randomBytes(700, 1)},
      {"missing", std::nullopt},
      {"block", randomBytes(64, 2)},
      {"pipe", std::nullopt},
      {"large", randomBytes((1 << 20) + 3, 3)},
      {"link", std::nullopt},
      {"medium", randomBytes(300000, 4)},
      {"dir", std::nullopt},
  };
  for (int i = 0; i < 12; ++i) cases.push_back({"f" + std::to_string(i), randomBytes(1000 * i + 55, 10 + i)});
  for (const Case& c : cases)
    if (c.contents) TestSupport::writeFile(dir.path() + "/" + c.name, *c.contents);
  ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("small", (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir.path() + "/dir").c_str(), 0700), 0);

  Fd::Fd d = Fd::open(dir.path(), O_RDONLY | O_DIRECTORY);
  std::vector<Fingerprint::FileIn> in;
  for (const Case& c : cases) in.push_back({d.get(), &c.name});
  std::vector<std::optional<Fingerprint::Fingerprint>> got = Fingerprint::ofFilesIn(in);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].contents) {
      EXPECT_FALSE(got[i].has_value());
      continue;
    }
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(Fingerprint::toHex(*got[i]), Fingerprint::toHex(Fingerprint::ofString(*cases[i].contents)));
    EXPECT_EQ(*got[i], Fingerprint::ofFileIn(d.get(), cases[i].name, cases[i].name));
  }
}

}  // namespace

namespace {

// A file that holds more than its length said when it was opened (as one growing while
// read does; the kernel's own files all say 0) is digested whole as it is read.
TEST(FingerprintFilesIn, AFileLongerThanItsLengthIsReadToItsEnd) {
  Fd::Fd self = Fd::open("/proc/self", O_RDONLY | O_DIRECTORY);
  const std::string name = "cmdline";
  struct stat st {};
  ASSERT_EQ(fstatat(self.get(), name.c_str(), &st, 0), 0);
  ASSERT_EQ(st.st_size, 0);
  std::vector<Fingerprint::FileIn> in(4, {self.get(), &name});
  std::vector<std::optional<Fingerprint::Fingerprint>> got = Fingerprint::ofFilesIn(in);
  std::string expected = Fingerprint::ofFileIn(self.get(), name, name);
  EXPECT_NE(expected, Fingerprint::ofString(""));
  for (const auto& fp : got) {
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, expected);
  }
}

}  // namespace
