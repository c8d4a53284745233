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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "remote/Marshal.h"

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
// Several files at once, as ofFileIn gives each: a file that fails gives nothing (the
// caller takes that digest again to learn its error). Small files are read whole and
// digested side by side (Md5Lanes.h), larger ones one by one as they are read.
struct FileIn {
  int dirFd;
  const std::string* name;
};
std::vector<std::optional<Fingerprint>> ofFilesIn(std::span<const FileIn> files);
Fingerprint ofSubfile(const std::string& fullPath, Uutil::FileSize offset, Uutil::FileSize length);
Fingerprint ofString(std::string_view s);
std::string toHex(const Fingerprint& fp);

// A digest of data as it passes (a copy digests what it writes). finish gives the
// digest of everything added and starts over. Any thread may use its own.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void add(const void* data, size_t n);
  Fingerprint finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// A digest held inline, as records kept by the million hold it: the 16 bytes of a real
// digest, `dummy`, or any other text of at most 16 bytes. A longer text is a
// std::length_error (and refused as damage when read from outside).
class Digest {
 public:
  static constexpr size_t capacity = 16;
  Digest() = default;
  Digest(std::string_view s);  // NOLINT: stands for a Fingerprint
  Digest(const Fingerprint& s) : Digest(std::string_view(s)) {}  // NOLINT
  Digest(const char* s) : Digest(std::string_view(s)) {}  // NOLINT

  std::string_view view() const { return {bytes_, len_}; }
  Fingerprint str() const { return Fingerprint(view()); }
  operator Fingerprint() const { return str(); }  // NOLINT
  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }

  friend bool operator==(const Digest& a, const Digest& b) { return a.view() == b.view(); }
  friend bool operator==(const Digest& a, const Fingerprint& b) { return a.view() == b; }

 private:
  char bytes_[capacity]{};
  std::uint8_t len_ = 0;
};

// The digest of a file's data and of its resource fork.
struct FullFingerprint {
  Digest data;
  Digest resource;
  auto fields() { return std::tie(data, resource); }
  auto fields() const { return std::tie(data, resource); }
  bool operator==(const FullFingerprint&) const = default;
};

inline const FullFingerprint fullDummy{};

}  // namespace Fingerprint

namespace Marshal {
// Stored as a byte string.
template <>
struct Traits<Fingerprint::Digest> {
  static void write(Writer& w, const Fingerprint::Digest& d) { w.writeString(d.view()); }
  static void read(Reader& r, Fingerprint::Digest& d);
};
}  // namespace Marshal
