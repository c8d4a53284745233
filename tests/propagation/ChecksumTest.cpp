#include "propagation/Checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The same sums in 64-bit arithmetic reduced modulo 2^31 at every step, then given
// the signed 31-bit form: an independent statement of what both hosts must compute.
std::int32_t reference(const std::vector<unsigned char>& bytes, std::size_t off, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = off; i < off + len; ++i) sum = (16381 * (sum + bytes[i])) % (std::uint64_t{1} << 31);
  return sum >= (std::uint64_t{1} << 30) ? static_cast<std::int32_t>(sum - (std::uint64_t{1} << 31))
                                         : static_cast<std::int32_t>(sum);
}

std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(Checksum, KnownValues) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Checksum::checksumOfRange(abc, 0, 3), 303331342);
  EXPECT_EQ(Checksum::checksumOfRange(abc, 1, 0), 0);
  // 1350834413 modulo 2^31, with bit 30 set: negative in the signed form.
  EXPECT_EQ(Checksum::intPower(16381, 701), 1350834413 - 2147483648);
  EXPECT_EQ(Checksum::intPower(16381, 0), 1);
  EXPECT_EQ(Checksum::intPower(3, 5), 243);
  Checksum::RollTable t = Checksum::makeRollTable(700);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], Checksum::intPower(16381, 701));
  EXPECT_EQ(t[2], Checksum::toSigned31(2u * 1350834413u));
}

// Values with bit 30 set are negative, exactly as a 64-bit computation reduced to 31
// bits says; both hosts send them as plain integers, so the sign matters.
TEST(Checksum, SignedThirtyOneBitForm) {
  std::vector<unsigned char> bytes = randomBytes(5000, 1);
  int negative = 0;
  for (std::size_t off = 0; off + 700 <= bytes.size(); off += 97) {
    std::int32_t v = Checksum::checksumOfRange(bytes.data(), off, 700);
    EXPECT_EQ(v, reference(bytes, off, 700)) << off;
    EXPECT_GE(v, -(1 << 30));
    EXPECT_LT(v, 1 << 30);
    negative += v < 0;
  }
  EXPECT_GT(negative, 0);
}

TEST(Checksum, RollingEqualsFreshAtEveryPosition) {
  for (std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{700}}) {
    std::vector<unsigned char> bytes = randomBytes(3000, static_cast<unsigned>(window));
    // Long runs of the extreme byte values stress the table and the wrap-around.
    std::fill(bytes.begin() + 1000, bytes.begin() + 1800, 0xff);
    std::fill(bytes.begin() + 1800, bytes.begin() + 2400, 0x00);
    Checksum::RollTable table = Checksum::makeRollTable(window);
    std::int32_t sum = Checksum::checksumOfRange(bytes.data(), 0, window);
    for (std::size_t off = 1; off + window <= bytes.size(); ++off) {
      sum = Checksum::rollChecksum(table, sum, bytes[off - 1], bytes[off + window - 1]);
      ASSERT_EQ(sum, Checksum::checksumOfRange(bytes.data(), off, window)) << "window " << window << " at " << off;
    }
  }
}

}  // namespace

// Long ranges are summed 32 bytes at a time and the rest byte by byte: every length
// around those steps, at unaligned offsets, on random bytes and on the largest byte
// value, gives the plain sum.
TEST(Checksum, EveryLengthGivesThePlainSum) {
  std::vector<unsigned char> random = randomBytes(5000, 7), high(5000, 0xff);
  for (const auto* bytes : {&random, &high}) {
    for (std::size_t len = 0; len <= 300; ++len)
      ASSERT_EQ(Checksum::checksumOfRange(bytes->data(), 3, len), reference(*bytes, 3, len)) << len;
    for (std::size_t len : {699, 700, 701, 1023, 4096, 4997})
      ASSERT_EQ(Checksum::checksumOfRange(bytes->data(), 1, len), reference(*bytes, 1, len)) << len;
  }
}
