#include "propagation/Checksum.h"

namespace Checksum {

// Unsigned 32-bit arithmetic wraps modulo 2^32, which keeps every residue modulo 2^31
// right; the sign extension at the end gives the value its travelling form.
std::int32_t intPower(std::int32_t x, std::uint32_t n) {
  if (n == 0) return 1;
  std::uint32_t r = static_cast<std::uint32_t>(intPower(x, n / 2));
  r *= r;
  if (n % 2 == 1) r *= static_cast<std::uint32_t>(x);
  return toSigned31(r);
}

RollTable makeRollTable(std::size_t windowLength) {
  std::uint32_t power = static_cast<std::uint32_t>(intPower(multiplier, static_cast<std::uint32_t>(windowLength + 1)));
  RollTable table{};
  for (std::uint32_t v = 0; v < 256; ++v) table[v] = toSigned31(v * power);
  return table;
}

// Four interleaved sums, each over every fourth byte with the multiplier raised to the
// fourth power, so that the multiplications do not wait on each other; the sums are
// then weighted by their distance from the end. The same value as the plain loop
// sum = 16381 * (sum + b).
std::int32_t checksumOfRange(const unsigned char* bytes, std::size_t offset, std::size_t length) {
  const unsigned char* p = bytes + offset;
  constexpr std::uint32_t m2 = multiplier * multiplier, m3 = m2 * multiplier, m4 = m3 * multiplier;
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    s0 = m4 * s0 + p[i];
    s1 = m4 * s1 + p[i + 1];
    s2 = m4 * s2 + p[i + 2];
    s3 = m4 * s3 + p[i + 3];
  }
  std::uint32_t sum = s0 * m3 + s1 * m2 + s2 * multiplier + s3;
  for (; i < length; ++i) sum = sum * multiplier + p[i];
  return toSigned31(sum * multiplier);
}

}  // namespace Checksum
