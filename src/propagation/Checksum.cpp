#include "propagation/Checksum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Checksum {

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

namespace {

constexpr std::uint32_t m2 = multiplier * multiplier, m3 = m2 * multiplier, m4 = m3 * multiplier;

// Four interleaved sums, each over every fourth byte with the multiplier raised to the
// fourth power, so that the multiplications do not wait on each other; the sums are
// then weighted by their distance from the end. `sum` is the running value before the
// final multiplication of the plain loop sum = 16381 * (sum + b), which the caller
// does.
std::uint32_t plainSum(std::uint32_t sum, const unsigned char* p, std::size_t length) {
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    s0 = m4 * s0 + p[i];
    s1 = m4 * s1 + p[i + 1];
    s2 = m4 * s2 + p[i + 2];
    s3 = m4 * s3 + p[i + 3];
  }
  if (sum != 0) sum *= static_cast<std::uint32_t>(intPower(multiplier, static_cast<std::uint32_t>(i)));  // modulo 2^31 is enough
  sum += s0 * m3 + s1 * m2 + s2 * multiplier + s3;
  for (; i < length; ++i) sum = sum * multiplier + p[i];
  return sum;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DUPLIA_WIDE_SUM 1

// 32 bytes a step in the lanes of the vector registers: each byte weighted by the
// power of the multiplier that its distance from the end of the step gives, the
// running lanes moved on by the 32nd power. The lanes' total is the plain sum.
__attribute__((target("avx2"))) std::uint32_t wideSum(const unsigned char* p, std::size_t length, std::size_t& done) {
  alignas(32) std::uint32_t weights[32];
  std::uint32_t w = 1;
  for (int j = 31; j >= 0; --j) {
    weights[j] = w;
    w *= multiplier;
  }
  const __m256i step = _mm256_set1_epi32(static_cast<int>(w));  // 16381^32
  __m256i ws[4];
  for (int k = 0; k < 4; ++k) ws[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights + 8 * k));
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i sum = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
      __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i + 8 * k)));
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(bytes, ws[k]));
    }
    acc = _mm256_add_epi32(_mm256_mullo_epi32(acc, step), sum);
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  done = i;
  std::uint32_t total = 0;
  for (std::uint32_t v : lanes) total += v;
  return total;
}
#endif

}  // namespace

// Unsigned 32-bit arithmetic wraps modulo 2^32, which keeps every residue modulo 2^31
// right; the sign extension at the end gives the value its travelling form.
std::int32_t checksumOfRange(const unsigned char* bytes, std::size_t offset, std::size_t length) {
  const unsigned char* p = bytes + offset;
  std::uint32_t sum = 0;
  std::size_t done = 0;
#ifdef DUPLIA_WIDE_SUM
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && length >= 64) sum = wideSum(p, length, done);
#endif
  return toSigned31(plainSum(sum, p + done, length - done) * multiplier);
}

}  // namespace Checksum
