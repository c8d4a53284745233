#include "archive/Lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "startup/Util.h"

namespace Lock {

namespace {

// Creates the file exclusively; false when it already exists.
bool createExclusive(const std::string& name) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    Util::throwSystemError("open", name);
  }
  Util::checkSys(close(fd), "close", name);
  return true;
}

bool acquireByLink(const std::string& name) {
  // The temporary name is ours alone once the exclusive creation succeeded; numbers
  // start at the process id so that concurrent processes rarely collide.
  std::string temp;
  for (long n = static_cast<long>(getpid());; ++n) {
    temp = name + std::to_string(n);
    if (createExclusive(temp)) break;
  }
  struct Remover {
    const std::string& path;
    ~Remover() { unlink(path.c_str()); }
  } remover{temp};
  // The link call's own answer is unreliable over network file systems; the link
  // count of the temporary file says whether the lock file is now the same file.
  (void)link(temp.c_str(), name.c_str());
  struct stat st;
  Util::checkSys(::stat(temp.c_str(), &st), "stat", temp);
  return st.st_nlink == 2;
}

}  // namespace

bool acquire(const Fspath::Fspath& path) {
  return Util::convertErrorsToTransient("Lock.acquire", [&] {
    if (Util::osType() == Util::OsType::Win32) return createExclusive(path.str());
    return acquireByLink(path.str());
  });
}

void release(const Fspath::Fspath& path) { (void)unlink(path.str().c_str()); }

bool isLocked(const Fspath::Fspath& path) {
  return Util::convertErrorsToTransient("Lock.test", [&] {
    struct stat st;
    if (lstat(path.str().c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Util::throwSystemError("lstat", path.str());
  });
}

}  // namespace Lock
