// The eight-lane compression function, the one unit built for AVX2 (see CMakeLists):
// it includes nothing but the intrinsics and the step constants, so no inline function
// compiled here for AVX2 can stand in for the ordinary one elsewhere in the program.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "fs/Md5Steps.h"

namespace Md5Lanes::detail {

namespace {

inline __m256i rotateLeft(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

// Rows of eight 32-bit words in, columns out: out[w] holds word w of every lane.
inline void transpose(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

}  // namespace

// Declared where it is called (Md5Lanes.cpp).
void compress8(std::uint32_t state[4][8], const unsigned char* const blocks[8]) {
  __m256i m[16];
  for (int half = 0; half < 2; ++half) {
    __m256i* rows = m + 8 * half;
    for (int lane = 0; lane < 8; ++lane)
      rows[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[lane] + 32 * half));
    transpose(rows);
  }
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[3]));
  const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    // As in the one-lane function: what does not wait for b first.
    __m256i f = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(Md5Steps::sine[i])),
                                                     m[Md5Steps::word[i]]));
    if (i < 16)
      f = _mm256_add_epi32(f, _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))));
    else if (i < 32)
      f = _mm256_add_epi32(_mm256_add_epi32(f, _mm256_andnot_si256(d, c)), _mm256_and_si256(b, d));
    else if (i < 48)
      f = _mm256_add_epi32(f, _mm256_xor_si256(b, _mm256_xor_si256(c, d)));
    else
      f = _mm256_add_epi32(f, _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1)))));
    a = d;
    d = c;
    c = b;
    b = _mm256_add_epi32(b, rotateLeft(f, Md5Steps::shift[i]));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[0]), _mm256_add_epi32(a, a0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[1]), _mm256_add_epi32(b, b0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[2]), _mm256_add_epi32(c, c0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[3]), _mm256_add_epi32(d, d0));
}

}  // namespace Md5Lanes::detail
#endif
