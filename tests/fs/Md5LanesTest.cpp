#include "fs/Md5Lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fs/Fingerprint.h"

namespace {

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Each digest must be the library's MD5 of its own buffer, whatever its neighbours.
void expectLibraryDigests(const std::vector<std::string>& buffers) {
  std::vector<std::string_view> views(buffers.begin(), buffers.end());
  std::vector<std::string> lanes = Md5Lanes::digests(views);
  std::vector<std::string> one = Md5Lanes::digestsOneByOne(views);
  ASSERT_EQ(lanes.size(), buffers.size());
  ASSERT_EQ(one.size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    std::string expected = Fingerprint::ofString(buffers[i]);
    EXPECT_EQ(Fingerprint::toHex(lanes[i]), Fingerprint::toHex(expected)) << "buffer " << i << ", " << buffers[i].size() << " bytes";
    EXPECT_EQ(Fingerprint::toHex(one[i]), Fingerprint::toHex(expected)) << "buffer " << i << ", " << buffers[i].size() << " bytes";
  }
}

TEST(Md5Lanes, KnownDigestsOfTheStandardMessages) {
  std::vector<std::string_view> messages = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                                            "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char* expected[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                            "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                            "c3fcd3d76192e4007dfb496cca67e13b", "57edf4a22be3c955ac49da2e2107b67a"};
  std::vector<std::string> got = Md5Lanes::digests(messages);
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(Fingerprint::toHex(got[i]), expected[i]) << messages[i];
}

// Lengths around the padding's edges (55/56 bytes: one or two closing blocks; 63/64/65:
// a whole block or not), alone and in every lane position.
TEST(Md5Lanes, PaddingEdgesInEveryLane) {
  std::mt19937 rng(7);
  std::vector<std::string> buffers;
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096})
    buffers.push_back(randomBytes(rng, n));
  expectLibraryDigests(buffers);
  for (size_t count = 1; count <= 17; ++count)
    expectLibraryDigests(std::vector<std::string>(buffers.begin(), buffers.begin() + std::min(count, buffers.size())));
}

// Batches as the copies and the scan hand over: many small buffers and a few large
// ones, so that lanes are refilled at different times and the last ones finish alone.
TEST(Md5Lanes, MixedBatchesOverSeeds) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> buffers(1 + rng() % 40);
    for (std::string& b : buffers) b = randomBytes(rng, rng() % 8 == 0 ? rng() % 300000 : rng() % 5000);
    SCOPED_TRACE(seed);
    expectLibraryDigests(buffers);
  }
}

TEST(Md5Lanes, EqualBuffersGiveEqualDigests) {
  std::vector<std::string> buffers(11, std::string(777, 'x'));
  std::vector<std::string_view> views(buffers.begin(), buffers.end());
  std::vector<std::string> got = Md5Lanes::digests(views);
  for (const std::string& d : got) EXPECT_EQ(d, Fingerprint::ofString(buffers[0]));
}

}  // namespace
