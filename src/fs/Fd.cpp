/*
 * Wraps the raw descriptor calls in loops that start again on EINTR and hand other failures to
 * Util::throwSystemError. The opening functions return an owning object, which DirStream can take
 * over to walk a directory in batches. The whole-file and bounded reads are both built on readSome
 * and take its zero result as the end of the data.
 */
#include "fs/Fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "startup/Util.h"

namespace Fd {

// The self-check keeps a self-move from closing the descriptor it should keep; the exchange leaves
// the source at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Failures of a close nobody asked for are of no use to anyone.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close(std::string_view name) {
  // Emptied before the call, so that after a throw the destructor does not close the same number a
  // second time.
  int fd = std::exchange(fd_, -1);
  // Retrying a close after EINTR could close a descriptor opened meanwhile elsewhere.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) Util::throwSystemError("close", name);
}

Fd open(const std::string& path, int flags, mode_t mode) { return openAt(AT_FDCWD, path, flags, mode, path); }

Fd openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string_view shown) {
  for (;;) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) Util::throwSystemError("open", shown);
  }
}

size_t readSome(int fd, void* buffer, size_t length, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) Util::throwSystemError("read", name);
  }
}

std::string readAll(int fd, std::string_view name) {
  std::string data;
  struct stat st;
  // The size is only a hint that saves reallocations: a file that grows, or that reports size 0,
  // is still read until readSome returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (size_t n = readSome(fd, buffer, sizeof buffer, name)) data.append(buffer, n);
  return data;
}

std::string readUpTo(int fd, size_t length, std::string_view name) {
  std::string data(length, '\0');
  size_t got = 0;
  while (got < length)
    if (size_t n = readSome(fd, data.data() + got, length - got, name))
      got += n;
    else
      break;
  // With length 16 and 10 bytes left, the first read gives 10, the next gives 0, and the zero
  // padding is cut off here.
  data.resize(got);
  return data;
}

void writeAll(int fd, const void* data, size_t length, std::string_view name) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      Util::throwSystemError("write", name);
    }
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    p += n;
    length -= static_cast<size_t>(n);
  }
}

void sync(int fd, std::string_view name) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) Util::throwSystemError("fsync", name);
}

namespace {
constexpr size_t dirBufferSize = 32768;
}

DirStream::DirStream(Fd dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), buffer_(new char[dirBufferSize]) {}

std::optional<std::string_view> DirStream::next() {
  for (;;) {
    // Both offsets start at 0, so the first call fills the buffer; later calls refill it only once
    // its records are used up.
    if (at_ >= end_) {
      ssize_t n;
      do n = ::getdents64(dir_.get(), buffer_.get(), dirBufferSize);
      while (n < 0 && errno == EINTR);
      if (n < 0) Util::throwSystemError("readdir", name_);
      if (n == 0) return std::nullopt;
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
    // Advanced before the name is looked at, so that a skipped entry is not met again. Records
    // vary in length, hence d_reclen.
    at_ += entry->d_reclen;
    std::string_view n = entry->d_name;
    if (n.empty() || n == "." || n == "..") continue;
    return n;
  }
}

int DirStream::fd() const { return dir_.get(); }

}  // namespace Fd
