// TransferMd5: the strong checksums of delta transfer, many blocks at a time.
//
// Contract:
// - Md5::of(data, length) is the MD5 digest (RFC 1321) of the bytes.
// - Md5::ofMany(messages, count, length, out) gives out[i] = of(messages[i], length)
//   for every i < count. On processors with AVX2 it digests up to `lanes` messages at
//   once, one in each 32-bit lane of the vector registers: MD5 is a chain of
//   dependent steps, so one message cannot use the width, but eight independent ones
//   of the same length go through the chain together for about the price of one.
//   Signing (every block of the previous version) and the sender's checks of a run of
//   matching windows are such batches.
// - One Md5 per thread; it allocates only when made.
#pragma once

#include <array>
#include <cstddef>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace TransferMd5 {

using Digest = std::array<unsigned char, 16>;

inline constexpr std::size_t lanes = 8;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  Digest of(const unsigned char* data, std::size_t length);
  void ofMany(const unsigned char* const* messages, std::size_t count, std::size_t length, Digest* out);

 private:
  void release();
  EVP_MD* md_;
  EVP_MD_CTX* start_;
  EVP_MD_CTX* ctx_;
};

// Whether ofMany digests several messages at once on this processor.
bool wide();

}  // namespace TransferMd5
