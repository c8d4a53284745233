#include "fs/Fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "startup/Util.h"

namespace Fingerprint {

namespace {

// Large blocks keep the system-call count negligible next to the digest itself.
constexpr size_t blockSize = 512 * 1024;

// One digest context and one block buffer for the whole process: digests never run
// interleaved, and allocating them per file is measurable on trees of small files.
struct Digester {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[blockSize]};

  Digester() {
    md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    ctx = EVP_MD_CTX_new();
    if (!md || !ctx) throw Util::Fatal("Internal error: the MD5 digest is not available");
  }
  ~Digester() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }

  void start() {
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw Util::Fatal("Internal error: MD5 initialisation failed");
  }
  void update(const void* data, size_t n) {
    if (n && EVP_DigestUpdate(ctx, data, n) != 1) throw Util::Fatal("Internal error: MD5 update failed");
  }
  Fingerprint finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw Util::Fatal("Internal error: MD5 finalisation failed");
    return Fingerprint(reinterpret_cast<char*>(out), len);
  }
};

Digester& digester() {
  static Digester d;
  return d;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading. O_NONBLOCK keeps the open of a pipe from waiting
// for a writer; anything that is not a regular file is then refused.
int openRegular(const std::string& path) {
  int fd = Util::checkSys(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), "open", path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    throw Util::SystemError(saved, "fstat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw Util::SysError(path + ": not a regular file");
  }
  return fd;
}

size_t readBlock(int fd, unsigned char* buffer, size_t wanted, const std::string& path) {
  for (;;) {
    ssize_t n = read(fd, buffer, wanted);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) Util::throwSystemError("read", path);
  }
}

}  // namespace

Fingerprint ofFullPath(const std::string& fullPath) {
  return Util::convertErrorsToTransient("digesting " + fullPath, [&] {
    Fd fd(openRegular(fullPath));
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Digester& d = digester();
    d.start();
    for (;;) {
      size_t n = readBlock(fd.get(), d.buffer.get(), blockSize, fullPath);
      if (n == 0) break;
      d.update(d.buffer.get(), n);
    }
    return d.finish();
  });
}

Fingerprint ofFile(const Fspath::Fspath& fspath, const Path::Path& path) {
  return ofFullPath(Fspath::concatToString(fspath, path));
}

Fingerprint ofSubfile(const std::string& fullPath, Uutil::FileSize offset, Uutil::FileSize length) {
  if (length > maxSubfileLength) throw Util::Transient(Util::format("File '%s' too big for fingerprinting", fullPath.c_str()));
  return Util::convertErrorsToTransient("digesting subfile", [&] {
    Fd fd(openRegular(fullPath));
    if (offset < 0) throw Util::SysError("negative offset");
    Util::checkSys(lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET), "lseek", fullPath);
    Digester& d = digester();
    d.start();
    Uutil::FileSize remaining = length;
    while (remaining > 0) {
      size_t wanted = remaining < static_cast<Uutil::FileSize>(blockSize) ? static_cast<size_t>(remaining) : blockSize;
      size_t n = readBlock(fd.get(), d.buffer.get(), wanted, fullPath);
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
