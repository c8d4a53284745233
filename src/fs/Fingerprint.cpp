#include "fs/Fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <vector>

#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Md5Lanes.h"
#include "fs/ReadAhead.h"
#include "startup/Util.h"

namespace Fingerprint {

namespace {

// Large blocks keep the system-call count negligible next to the digest itself.
constexpr size_t blockSize = 512 * 1024;

// The digest algorithm, fetched once; a fetched algorithm may be used by any thread.
const EVP_MD* md5() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!m) throw Util::Fatal("Internal error: the MD5 digest is not available");
    return m;
  }();
  return md;
}

void startContext(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, md5(), nullptr) != 1) throw Util::Fatal("Internal error: MD5 initialisation failed");
}
void updateContext(EVP_MD_CTX* ctx, const void* data, size_t n) {
  if (n && EVP_DigestUpdate(ctx, data, n) != 1) throw Util::Fatal("Internal error: MD5 update failed");
}
Fingerprint finishContext(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw Util::Fatal("Internal error: MD5 finalisation failed");
  return Fingerprint(reinterpret_cast<char*>(out), len);
}

// One digest context and one block buffer per thread: allocating them per file is
// measurable on trees of small files, and the worker threads digest side by side.
struct Digester {
  EVP_MD_CTX* ctx = nullptr;
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[blockSize]};

  Digester() {
    ctx = EVP_MD_CTX_new();
    if (!ctx) throw Util::Fatal("Internal error: the MD5 digest is not available");
  }
  ~Digester() { EVP_MD_CTX_free(ctx); }

  void start() { startContext(ctx); }
  void update(const void* data, size_t n) { updateContext(ctx, data, n); }
  Fingerprint finish() { return finishContext(ctx); }
};

Digester& digester() {
  thread_local Digester d;
  return d;
}

// Refuses anything but a regular file. Files are opened with O_NONBLOCK so that the
// open of a pipe does not wait for a writer.
struct Regular {
  Fd::Fd fd;
  off_t size;
};
Regular checkedRegular(Fd::Fd fd, const std::string& path) {
  struct stat st {};
  Util::checkSys(fstat(fd.get(), &st), "fstat", path);
  if (!S_ISREG(st.st_mode)) throw Util::SysError(path + ": not a regular file");
  return {std::move(fd), st.st_size};
}

// The AppleDouble companion read through this lies inside a replica: a link put in its
// place is refused rather than followed out of it.
Regular openRegular(const std::string& path) {
  return checkedRegular(Fd::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW), path);
}

Fingerprint digestAll(const Regular& file, const std::string& path) {
  // Read-ahead advice only pays where there is more than one block to read.
  if (file.size > static_cast<off_t>(blockSize)) posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Digester& d = digester();
  d.start();
  if (static_cast<std::uint64_t>(file.size) >= ReadAhead::worthIt) {
    // The file was opened for this digest: its position is the start.
    ReadAhead::each(file.fd.get(), 0, path, [&d](const unsigned char* data, size_t n) {
      d.update(data, n);
      return true;
    });
  } else {
    while (size_t n = Fd::readSome(file.fd.get(), d.buffer.get(), blockSize, path)) d.update(d.buffer.get(), n);
  }
  return d.finish();
}

}  // namespace

Fingerprint ofFullPath(const std::string& fullPath) {
  return Util::convertErrorsToTransient("digesting " + fullPath, [&] { return digestAll(openRegular(fullPath), fullPath); });
}

Fingerprint ofFile(const Fspath::Fspath& fspath, const Path::Path& path) {
  std::string fullPath = Fspath::concatToString(fspath, path);
  return Util::convertErrorsToTransient("digesting " + fullPath, [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
    return digestAll(checkedRegular(Dirfd::openAt(loc, O_RDONLY | O_NONBLOCK), fullPath), fullPath);
  });
}

Fingerprint ofFileIn(int dirFd, const std::string& name, const std::string& fullPath) {
  Fd::Fd fd = Fd::openAt(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, fullPath);
  return digestAll(checkedRegular(std::move(fd), fullPath), fullPath);
}

namespace {

// The largest file read whole to be digested with others; larger ones are digested as
// they are read, and so is one that grows while it is read.
constexpr size_t keptWhole = 1 << 20;

// The whole contents in *kept (nothing returned), or the digest as read of a file
// that grew past the length it had when opened.
std::optional<Fingerprint> readWhole(const Regular& file, std::string& kept) {
  kept = Fd::readUpTo(file.fd.get(), static_cast<size_t>(file.size), "");
  size_t got = kept.size();
  Digester& d = digester();
  size_t more = got == static_cast<size_t>(file.size) ? Fd::readSome(file.fd.get(), d.buffer.get(), blockSize, "") : 0;
  if (more == 0) return std::nullopt;
  d.start();
  d.update(kept.data(), kept.size());
  do d.update(d.buffer.get(), more);
  while ((more = Fd::readSome(file.fd.get(), d.buffer.get(), blockSize, "")) > 0);
  kept.clear();
  return d.finish();
}

}  // namespace

std::vector<std::optional<Fingerprint>> ofFilesIn(std::span<const FileIn> files) {
  std::vector<std::optional<Fingerprint>> out(files.size());
  std::vector<std::string> kept(files.size());
  std::vector<size_t> whole;
  for (size_t i = 0; i < files.size(); ++i) try {
      Regular file = checkedRegular(Fd::openAt(files[i].dirFd, *files[i].name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0,
                                               *files[i].name),
                                    *files[i].name);
      if (file.size > static_cast<off_t>(keptWhole)) {
        out[i] = digestAll(file, *files[i].name);
      } else if (!(out[i] = readWhole(file, kept[i]))) {
        whole.push_back(i);
      }
    } catch (...) {
      kept[i].clear();
    }
  std::vector<std::string_view> views;
  views.reserve(whole.size());
  for (size_t i : whole) views.push_back(kept[i]);
  std::vector<std::string> digests = Md5Lanes::digests(views);
  for (size_t k = 0; k < whole.size(); ++k) out[whole[k]] = std::move(digests[k]);
  return out;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw Util::Fatal("Internal error: the MD5 digest is not available");
  startContext(ctx_);
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
void Hasher::add(const void* data, size_t n) { updateContext(ctx_, data, n); }
Fingerprint Hasher::finish() {
  Fingerprint out = finishContext(ctx_);
  startContext(ctx_);
  return out;
}

Fingerprint ofSubfile(const std::string& fullPath, Uutil::FileSize offset, Uutil::FileSize length) {
  if (length > maxSubfileLength) throw Util::Transient(Util::format("File '%s' too big for fingerprinting", fullPath.c_str()));
  return Util::convertErrorsToTransient("digesting subfile", [&] {
    Fd::Fd fd = openRegular(fullPath).fd;
    if (offset < 0) throw Util::SysError("negative offset");
    Util::checkSys(lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET), "lseek", fullPath);
    Digester& d = digester();
    d.start();
    Uutil::FileSize remaining = length;
    while (remaining > 0) {
      size_t wanted = remaining < static_cast<Uutil::FileSize>(blockSize) ? static_cast<size_t>(remaining) : blockSize;
      size_t n = Fd::readSome(fd.get(), d.buffer.get(), wanted, fullPath);
      if (n == 0)
        throw Util::Transient(Util::format("Error in digesting subfile '%s': truncated file", fullPath.c_str()));
      d.update(d.buffer.get(), n);
      remaining -= static_cast<Uutil::FileSize>(n);
    }
    return d.finish();
  });
}

Fingerprint ofString(std::string_view s) {
  Digester& d = digester();
  d.start();
  d.update(s.data(), s.size());
  return d.finish();
}

std::string toHex(const Fingerprint& fp) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(fp.size() * 2);
  for (unsigned char c : fp) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace Fingerprint

namespace Fingerprint {

Digest::Digest(std::string_view s) {
  if (s.size() > capacity) throw std::length_error("a fingerprint longer than 16 bytes");
  std::memcpy(bytes_, s.data(), s.size());
  len_ = static_cast<std::uint8_t>(s.size());
}

}  // namespace Fingerprint

void Marshal::Traits<Fingerprint::Digest>::read(Reader& r, Fingerprint::Digest& d) {
  std::string_view bytes;
  if (r.takeShortString(bytes)) {
    if (bytes.size() > Fingerprint::Digest::capacity) fail("input_value: a fingerprint longer than 16 bytes");
    d = Fingerprint::Digest(bytes);
    return;
  }
  Item it = r.nextOutOfLine();
  if (it.kind != Item::String) Reader::wrongShape("a byte string", it);
  if (it.size > Fingerprint::Digest::capacity) fail("input_value: a fingerprint longer than 16 bytes");
  d = Fingerprint::Digest(std::string_view(it.data, it.size));
}
