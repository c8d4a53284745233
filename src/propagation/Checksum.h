// Checksum: the rolling checksum that finds, at every byte position of a file, the
// blocks of 700 bytes that the other host already holds.
//
// Contract:
// - Arithmetic is modulo 2^31. Every value a caller sees is the signed 31-bit form
//   (the low 31 bits, bit 30 sign-extended), so both hosts hold and send the same
//   integer whatever their word size.
// - checksumOfRange(s, off, len): sum = 16381 * (sum + b) over the bytes in order;
//   "abc" gives 303331342.
// - rollChecksum(makeRollTable(l), checksumOfRange(window), out, in) equals the
//   checksumOfRange of the window of length l moved forward by one byte, where out is
//   the byte that leaves and in the byte that enters. It costs one multiplication,
//   one addition and one table lookup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Checksum {

inline constexpr std::uint32_t multiplier = 16381;

using RollTable = std::array<std::int32_t, 256>;

// The signed 31-bit form of a value taken modulo 2^31.
constexpr std::int32_t toSigned31(std::uint32_t v) {
  return static_cast<std::int32_t>(v << 1) >> 1;
}

// x to the power n, modulo 2^31.
std::int32_t intPower(std::int32_t x, std::uint32_t n);

// T[v] = v * 16381^(windowLength + 1) for every byte value v.
RollTable makeRollTable(std::size_t windowLength);

std::int32_t checksumOfRange(const unsigned char* bytes, std::size_t offset, std::size_t length);

inline std::int32_t rollChecksum(const RollTable& table, std::int32_t checksum, unsigned char outByte,
                                 unsigned char inByte) {
  std::uint32_t v = multiplier * (static_cast<std::uint32_t>(checksum) + inByte) -
                    static_cast<std::uint32_t>(table[outByte]);
  return toSigned31(v);
}

}  // namespace Checksum
