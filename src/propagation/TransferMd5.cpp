/*
 * Computes MD5 digests, one message at a time through OpenSSL or eight equally long messages side
 * by side with AVX2. The wide code is compiled in only for x86-64 under GCC or Clang, and wide()
 * then asks the processor at run time, so ofMany falls back to a loop over of() elsewhere. In the
 * wide path digestEight cuts the messages into 64-byte blocks, transpose puts the same word of
 * each message into one vector, and compress folds those vectors into the running state. Both
 * paths must yield identical digests, since callers cannot tell which one ran.
 */
#include "propagation/TransferMd5.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "startup/Util.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DUPLIA_WIDE_MD5 1
#endif

namespace TransferMd5 {

// Each digest starts from a copy of an initialised context, which costs less than
// initialising anew.
Md5::Md5() : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), start_(EVP_MD_CTX_new()), ctx_(EVP_MD_CTX_new()) {
  if (!md_ || !start_ || !ctx_ || EVP_DigestInit_ex(start_, md_, nullptr) != 1) {
    // A constructor that throws gets no destructor call, so whatever was obtained is freed here.
    // OpenSSL's free functions accept null, so a partly filled set needs no special case.
    release();
    throw Util::Fatal("Internal error: the MD5 digest is not available");
  }
}

Md5::~Md5() { release(); }

void Md5::release() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_CTX_free(start_);
  EVP_MD_free(md_);
}

Digest Md5::of(const unsigned char* data, std::size_t length) {
  Digest out;
  unsigned int n = 0;
  // Copying start_ over ctx_ discards whatever the previous call left there. As ctx_ is reused,
  // two calls on one object must not overlap. The last test makes sure that all 16 bytes of out
  // were written.
  if (EVP_MD_CTX_copy_ex(ctx_, start_) != 1 || EVP_DigestUpdate(ctx_, data, length) != 1 ||
      EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size())
    throw Util::Fatal("Internal error: MD5 digest failed");
  return out;
}

#ifdef DUPLIA_WIDE_MD5

namespace {

// The attribute enables AVX2 for single functions, whatever the flags of the whole file. Code
// marked with it may run only after wide() has returned true, or the processor meets an illegal
// instruction.
#define WIDE __attribute__((target("avx2")))

using V = __m256i;

WIDE inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
// Picks c where a bit of b is 1 and d where it is 0: d ^ (c ^ d) is c, and d ^ 0 is d. This takes
// three operations and no NOT.
WIDE inline V fF(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
// The same selection with d as the selector: b where a bit of d is 1, otherwise c.
WIDE inline V fG(V b, V c, V d) { return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); }
WIDE inline V fH(V b, V c, V d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
WIDE inline V fI(V b, V c, V d) {
  // AVX2 has no NOT instruction, so d is inverted by an exclusive or with all ones.
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}
template <int S>
WIDE inline V rotl(V x) {
  // AVX2 has no 32-bit rotate, so two opposite shifts are joined. S is a template parameter
  // because the shifts take immediate counts; the steps use 4 to 23, which keeps 32 - S in range
  // too.
  return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

// a = b + ((a + f(b, c, d) + w + k) <<< s)
#define STEP(f, a, b, c, d, w, s, k) \
  a = add(b, rotl<s>(add(add(a, f(b, c, d)), add(w, _mm256_set1_epi32(static_cast<int>(k))))))

// Eight rows of eight 32-bit words become eight columns: out[j] holds word j of
// every row, row i in lane i.
WIDE inline void transpose(const V in[8], V out[8]) {
  V t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    // The unpack instructions work within each 128-bit half. Following word 0: t[0] begins with
    // word 0 of rows 0 and 1, u[0] then holds word 0 of rows 0 to 3 in its low half and word 4 of
    // the same rows in its high half.
    t[2 * i] = _mm256_unpacklo_epi32(in[2 * i], in[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(in[2 * i], in[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    // Selector 0x20 joins the two low halves and 0x31 the two high ones, so u[0] and u[4] give
    // word 0 of all eight rows in out[0] and word 4 in out[4].
    out[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    out[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

// Runs the 64 steps of one block in all lanes. Values stay in their variables while the argument
// order rotates from step to step, so each line depends on the one before and none may be moved.
// The word index advances by 1, 5, 3 and 7 modulo 16 in the four rounds.
WIDE void compress(V state[4], const V w[16]) {
  V a = state[0], b = state[1], c = state[2], d = state[3];
  STEP(fF, a, b, c, d, w[0], 7, 0xd76aa478);
  STEP(fF, d, a, b, c, w[1], 12, 0xe8c7b756);
  STEP(fF, c, d, a, b, w[2], 17, 0x242070db);
  STEP(fF, b, c, d, a, w[3], 22, 0xc1bdceee);
  STEP(fF, a, b, c, d, w[4], 7, 0xf57c0faf);
  STEP(fF, d, a, b, c, w[5], 12, 0x4787c62a);
  STEP(fF, c, d, a, b, w[6], 17, 0xa8304613);
  STEP(fF, b, c, d, a, w[7], 22, 0xfd469501);
  STEP(fF, a, b, c, d, w[8], 7, 0x698098d8);
  STEP(fF, d, a, b, c, w[9], 12, 0x8b44f7af);
  STEP(fF, c, d, a, b, w[10], 17, 0xffff5bb1);
  STEP(fF, b, c, d, a, w[11], 22, 0x895cd7be);
  STEP(fF, a, b, c, d, w[12], 7, 0x6b901122);
  STEP(fF, d, a, b, c, w[13], 12, 0xfd987193);
  STEP(fF, c, d, a, b, w[14], 17, 0xa679438e);
  STEP(fF, b, c, d, a, w[15], 22, 0x49b40821);

  STEP(fG, a, b, c, d, w[1], 5, 0xf61e2562);
  STEP(fG, d, a, b, c, w[6], 9, 0xc040b340);
  STEP(fG, c, d, a, b, w[11], 14, 0x265e5a51);
  STEP(fG, b, c, d, a, w[0], 20, 0xe9b6c7aa);
  STEP(fG, a, b, c, d, w[5], 5, 0xd62f105d);
  STEP(fG, d, a, b, c, w[10], 9, 0x02441453);
  STEP(fG, c, d, a, b, w[15], 14, 0xd8a1e681);
  STEP(fG, b, c, d, a, w[4], 20, 0xe7d3fbc8);
  STEP(fG, a, b, c, d, w[9], 5, 0x21e1cde6);
  STEP(fG, d, a, b, c, w[14], 9, 0xc33707d6);
  STEP(fG, c, d, a, b, w[3], 14, 0xf4d50d87);
  STEP(fG, b, c, d, a, w[8], 20, 0x455a14ed);
  STEP(fG, a, b, c, d, w[13], 5, 0xa9e3e905);
  STEP(fG, d, a, b, c, w[2], 9, 0xfcefa3f8);
  STEP(fG, c, d, a, b, w[7], 14, 0x676f02d9);
  STEP(fG, b, c, d, a, w[12], 20, 0x8d2a4c8a);

  STEP(fH, a, b, c, d, w[5], 4, 0xfffa3942);
  STEP(fH, d, a, b, c, w[8], 11, 0x8771f681);
  STEP(fH, c, d, a, b, w[11], 16, 0x6d9d6122);
  STEP(fH, b, c, d, a, w[14], 23, 0xfde5380c);
  STEP(fH, a, b, c, d, w[1], 4, 0xa4beea44);
  STEP(fH, d, a, b, c, w[4], 11, 0x4bdecfa9);
  STEP(fH, c, d, a, b, w[7], 16, 0xf6bb4b60);
  STEP(fH, b, c, d, a, w[10], 23, 0xbebfbc70);
  STEP(fH, a, b, c, d, w[13], 4, 0x289b7ec6);
  STEP(fH, d, a, b, c, w[0], 11, 0xeaa127fa);
  STEP(fH, c, d, a, b, w[3], 16, 0xd4ef3085);
  STEP(fH, b, c, d, a, w[6], 23, 0x04881d05);
  STEP(fH, a, b, c, d, w[9], 4, 0xd9d4d039);
  STEP(fH, d, a, b, c, w[12], 11, 0xe6db99e5);
  STEP(fH, c, d, a, b, w[15], 16, 0x1fa27cf8);
  STEP(fH, b, c, d, a, w[2], 23, 0xc4ac5665);

  STEP(fI, a, b, c, d, w[0], 6, 0xf4292244);
  STEP(fI, d, a, b, c, w[7], 10, 0x432aff97);
  STEP(fI, c, d, a, b, w[14], 15, 0xab9423a7);
  STEP(fI, b, c, d, a, w[5], 21, 0xfc93a039);
  STEP(fI, a, b, c, d, w[12], 6, 0x655b59c3);
  STEP(fI, d, a, b, c, w[3], 10, 0x8f0ccc92);
  STEP(fI, c, d, a, b, w[10], 15, 0xffeff47d);
  STEP(fI, b, c, d, a, w[1], 21, 0x85845dd1);
  STEP(fI, a, b, c, d, w[8], 6, 0x6fa87e4f);
  STEP(fI, d, a, b, c, w[15], 10, 0xfe2ce6e0);
  STEP(fI, c, d, a, b, w[6], 15, 0xa3014314);
  STEP(fI, b, c, d, a, w[13], 21, 0x4e0811a1);
  STEP(fI, a, b, c, d, w[4], 6, 0xf7537e82);
  STEP(fI, d, a, b, c, w[11], 10, 0xbd3af235);
  STEP(fI, c, d, a, b, w[2], 15, 0x2ad7d2bb);
  STEP(fI, b, c, d, a, w[9], 21, 0xeb86d391);

  // Adding the state from before the block chains the blocks together, so compress must see them
  // in message order.
  state[0] = add(state[0], a);
  state[1] = add(state[1], b);
  state[2] = add(state[2], c);
  state[3] = add(state[3], d);
}

#undef STEP

// Eight messages of one length. The 64-byte blocks that lie wholly inside the
// messages are read in place; the last one or two, which carry the padding and the
// length, are built per lane.
WIDE void digestEight(const unsigned char* const m[lanes], std::size_t length, Digest out[lanes]) {
  V state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
  // The padding needs one marker byte and eight length bytes after the message. Length 55 still
  // fits in one block (63 / 64 + 1 = 1), length 56 needs two (64 / 64 + 1 = 2), and length 64 has
  // one whole block and one for padding. So blocks - whole is 1 or 2, which the 128 bytes of a
  // tail can hold.
  const std::size_t whole = length / 64, blocks = (length + 8) / 64 + 1;
  V rows[8], w[16];
  for (std::size_t k = 0; k < whole; ++k) {
    for (int half = 0; half < 2; ++half) {
      for (std::size_t i = 0; i < lanes; ++i)
        rows[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(m[i] + 64 * k + 32 * half));
      transpose(rows, w + 8 * half);
    }
    compress(state, w);
  }
  // The aligned loads below fault on an address that is not a multiple of 32. Each row is 128
  // bytes long, so aligning the array aligns every lane.
  alignas(32) unsigned char tail[lanes][128];
  const std::size_t rest = length - 64 * whole;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (std::size_t i = 0; i < lanes; ++i) {
    std::memset(tail[i], 0, sizeof tail[i]);
    std::memcpy(tail[i], m[i] + 64 * whole, rest);
    // rest is at most 63, so the marker stays inside the first tail block; the zeros set above
    // serve as the remaining padding.
    tail[i][rest] = 0x80;
    std::memcpy(tail[i] + 64 * (blocks - whole) - 8, &bits, 8);  // little-endian, as this processor
  }
  for (std::size_t k = 0; k < blocks - whole; ++k) {
    for (int half = 0; half < 2; ++half) {
      for (std::size_t i = 0; i < lanes; ++i)
        rows[i] = _mm256_load_si256(reinterpret_cast<const V*>(tail[i] + 64 * k + 32 * half));
      transpose(rows, w + 8 * half);
    }
    compress(state, w);
  }
  alignas(32) std::uint32_t words[4][lanes];
  for (int r = 0; r < 4; ++r) _mm256_store_si256(reinterpret_cast<V*>(words[r]), state[r]);
  // words[r][i] is state word r of lane i, so this gathers each lane's four words into its digest.
  for (std::size_t i = 0; i < lanes; ++i)
    for (int r = 0; r < 4; ++r) std::memcpy(out[i].data() + 4 * r, &words[r][i], 4);
}

#undef WIDE

}  // namespace

bool wide() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

void Md5::ofMany(const unsigned char* const* messages, std::size_t count, std::size_t length, Digest* out) {
  if (!wide()) {
    for (std::size_t i = 0; i < count; ++i) out[i] = of(messages[i], length);
    return;
  }
  // A last single message goes to of(), as a wide pass would spend eight lanes on it. With count
  // 17 there are two full batches and one call of of(); with count 10, a full batch and then one
  // of two messages with six filler lanes.
  while (count > 1) {
    // A short batch fills its empty lanes with its first message and drops their digests.
    std::size_t n = count < lanes ? count : lanes;
    const unsigned char* m[lanes];
    Digest d[lanes];
    for (std::size_t i = 0; i < lanes; ++i) m[i] = messages[i < n ? i : 0];
    digestEight(m, length, d);
    for (std::size_t i = 0; i < n; ++i) out[i] = d[i];
    messages += n;
    out += n;
    count -= n;
  }
  if (count == 1) out[0] = of(messages[0], length);
}

#else

bool wide() { return false; }

void Md5::ofMany(const unsigned char* const* messages, std::size_t count, std::size_t length, Digest* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = of(messages[i], length);
}

#endif

}  // namespace TransferMd5
