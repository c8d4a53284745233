// Fd: owned file descriptors and the loops every module uses on them.
//
// Contract:
// - Fd owns one descriptor and closes it when destroyed; close() closes it now and
//   reports a failing close (often the first report of a failed write) as a SystemError.
// - readSome, readAll, writeAll and the opening calls retry when a signal interrupts
//   them; writeAll writes everything or throws. Every failure is a Util::SystemError
//   naming the call and the file it was about.
// - DirStream lists a directory from a descriptor it owns, without "." and "..".
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Fd {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; a failing close is a SystemError naming `name`.
  void close(std::string_view name = {});

 private:
  int fd_ = -1;
};

// open / openat, O_CLOEXEC added; failures are SystemErrors naming `shown`.
Fd open(const std::string& path, int flags, mode_t mode = 0);
Fd openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string_view shown);

// One read of at most `length` bytes; 0 at the end of the file.
size_t readSome(int fd, void* buffer, size_t length, std::string_view name);
// Everything up to the end of the file.
std::string readAll(int fd, std::string_view name);
// At most `length` bytes from the current position: fewer when the file ends first.
std::string readUpTo(int fd, size_t length, std::string_view name);
void writeAll(int fd, const void* data, size_t length, std::string_view name);
inline void writeAll(int fd, std::string_view data, std::string_view name) {
  writeAll(fd, data.data(), data.size(), name);
}
// fsync, retried on EINTR.
void sync(int fd, std::string_view name);

// The entries of an open directory, in the order the system gives them. Read with
// getdents64 on the descriptor itself: a directory stream of the C library would
// spend three more calls on every directory opened.
class DirStream {
 public:
  // Takes the descriptor over; `name` is used in error messages.
  DirStream(Fd dir, std::string name);
  DirStream(DirStream&&) noexcept = default;
  DirStream& operator=(DirStream&&) = delete;
  DirStream(const DirStream&) = delete;
  ~DirStream() = default;
  // The next name, or nothing at the end; "." and ".." are skipped. The view lives
  // until the next call.
  std::optional<std::string_view> next();
  // The directory's descriptor, for the *at calls on its entries.
  int fd() const;

 private:
  Fd dir_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  size_t at_ = 0, end_ = 0;
};

}  // namespace Fd
