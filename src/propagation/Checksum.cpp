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

std::int32_t checksumOfRange(const unsigned char* bytes, std::size_t offset, std::size_t length) {
  std::uint32_t sum = 0;
  for (const unsigned char *p = bytes + offset, *end = p + length; p != end; ++p) sum = multiplier * (sum + *p);
  return toSigned31(sum);
}

}  // namespace Checksum
