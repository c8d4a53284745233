// Fingerprint: MD5 digests of file contents, of regions of files and of strings.
//
// Contract:
// - A Fingerprint holds the 16 raw digest bytes; `dummy` (the empty string) matches no
//   real digest. toHex gives 32 lowercase hexadecimal digits.
// - ofFile reads the whole file in large blocks; it refuses anything but a regular file
//   without ever blocking on it (a pipe is never opened for reading). Its errors are
//   Transient errors for "digesting " + the full path.
// - Digests may be computed on several threads at once.
// - ofSubfile digests length bytes from offset; a length above maxSubfileLength and a
//   file that ends early are Transient errors.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <string_view>

#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"

// The digest library's context (openssl/types.h), kept out of this header.
struct evp_md_ctx_st;

namespace Fingerprint {

using Fingerprint = std::string;

inline const Fingerprint dummy{};

// The largest region ofSubfile accepts.
inline constexpr Uutil::FileSize maxSubfileLength = 1073741823;

Fingerprint ofFile(const Fspath::Fspath& fspath, const Path::Path& path);
// The same on a full path text; a link as the last component is refused, not followed.
Fingerprint ofFullPath(const std::string& fullPath);
// The digest of the regular file `name` of the open directory dirFd, never through a
// link. Errors are the raw system errors (no conversion, no message): a worker thread
// may call it (Workers.h).
Fingerprint ofFileIn(int dirFd, const std::string& name, const std::string& fullPath);
Fingerprint ofSubfile(const std::string& fullPath, Uutil::FileSize offset, Uutil::FileSize length);
Fingerprint ofString(std::string_view s);
std::string toHex(const Fingerprint& fp);

// A digest of data as it passes (a copy digests what it writes). finish gives the
// digest of everything added and starts over. Any thread may use its own.
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* data, size_t n);
  Fingerprint finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The digest of a file's data and of its resource fork.
struct FullFingerprint {
  Fingerprint data;
  Fingerprint resource;
  auto fields() { return std::tie(data, resource); }
  auto fields() const { return std::tie(data, resource); }
  bool operator==(const FullFingerprint&) const = default;
};

inline const FullFingerprint fullDummy{};

}  // namespace Fingerprint
