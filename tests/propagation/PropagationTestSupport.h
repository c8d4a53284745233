// Two local replicas on disk with their in-memory archives, update items scanned from
// them as update detection would, and a transaction runner over both roots.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Abort.h"
#include "archive/Common.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "propagation/Files.h"
#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "startup/Globals.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace PropagationTest {

// Times far in the past: a file modified in the very second it is fingerprinted is
// distrusted and costs a one-second pause.
inline constexpr double oldTime = 1000000000.0;

inline Path::Path P(const std::string& s) { return Path::fromString(s); }

// A temporary directory seen from two sides: the helpers take paths relative to it and work on the
// disk directly, while fspath() and root() hand the same place to the code under test. The helpers
// that change the disk through system calls throw on failure, so a broken setup is not mistaken
// for a result.
class Replica {
 public:
  Replica() : root_(Fspath::localString2fspath(dir_.path())) {}
  const Fspath::Fspath& fspath() const { return root_; }
  Common::Root root() const { return Common::Root{Common::Local{}, root_}; }
  // The empty path stands for the replica's root, as it does in scanned(r, "") and tree().
  std::string at(const std::string& p) const { return p.empty() ? dir_.path() : dir_ / p; }

  void file(const std::string& p, const std::string& contents, double mtime = oldTime) const {
    TestSupport::writeFile(at(p), contents);
    // Has to follow the write, which sets the modification time to the present.
    setTime(p, mtime);
  }
  void dir(const std::string& p) const {
    // Makes a single level, so the parent must exist. A name that is already there is accepted,
    // which lets a test ask for the same directory twice.
    if (::mkdir(at(p).c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + p);
  }
  void link(const std::string& p, const std::string& target) const {
    // The target is stored as plain text and need not exist.
    if (::symlink(target.c_str(), at(p).c_str()) != 0) throw std::runtime_error("symlink " + p);
  }
  void chmod(const std::string& p, mode_t mode) const {
    if (::chmod(at(p).c_str(), mode) != 0) throw std::runtime_error("chmod " + p);
  }
  void setTime(const std::string& p, double t) const {
    struct timeval tv[2];
    // The fraction is cut off: 1000000000.7 becomes 1000000000.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    // lutimes dates a symbolic link itself instead of its target.
    if (::lutimes(at(p).c_str(), tv) != 0) throw std::runtime_error("utimes " + p);
  }
  std::string read(const std::string& p) const { return TestSupport::readFile(at(p)); }
  bool exists(const std::string& p) const {
    struct stat st;
    // Because lstat does not follow links, a link whose target is missing still counts as
    // existing.
    return ::lstat(at(p).c_str(), &st) == 0;
  }
  bool isDir(const std::string& p) const {
    struct stat st;
    // A link to a directory is not a directory here, which also keeps walk() from following it out
    // of the replica or round in a circle.
    return ::lstat(at(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string linkTarget(const std::string& p) const {
    char buf[4096];
    ssize_t n = ::readlink(at(p).c_str(), buf, sizeof buf);
    // readlink writes no terminating null, so the length has to come from its result.
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
  }
  mode_t mode(const std::string& p) const {
    struct stat st;
    if (::lstat(at(p).c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
    // Drops the file type bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
  }
  // Every name below p (hidden ones included), sorted, directories marked with "/".
  std::vector<std::string> tree(const std::string& p = "") const {
    std::vector<std::string> out;
    walk(p, out);
    // readdir promises no order, so sorting is what makes the list comparable. A directory d
    // holding x gives "d/" and then "d/x".
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void walk(const std::string& p, std::vector<std::string>& out) const {
    DIR* d = ::opendir(at(p).c_str());
    // A directory that cannot be opened adds no names and raises no error.
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // At the root the name stands alone, so that no path starts with "/".
      std::string child = p.empty() ? n : p + "/" + n;
      bool isDir = this->isDir(child);
      out.push_back(isDir ? child + "/" : child);
      if (isDir) walk(child, out);
    }
    ::closedir(d);
  }

  // Declared before root_, which the constructor computes from its path.
  TestSupport::TempDir dir_;
  Fspath::Fspath root_;
};

// Drives the event loop until the promise is settled, so that a test can call asynchronous code as
// if it were an ordinary function.
template <class T>
T run(Lwt::Promise<T> p) {
  return Lwt_unix::run_until_resolved(std::move(p));
}

// A test typically fills a and b, calls recordBoth(), changes files on disk and then asks detect()
// for the difference. The archives are stored under each replica's root name, outside this class.
class TwoReplicas : public ::testing::Test {
 protected:
  // Resets what an earlier test may have left behind: the abort state, the installed roots, the
  // transaction runner and the archives. Both replicas start with no archive, as if never
  // synchronized.
  void SetUp() override {
    Abort::reset();
    Update::initMaintenanceCommands();
    Globals::setInstalledRoots({a.root(), b.root()});
    Files::setTransactionRunner(nullptr);
    Update::setArchive(Update::thisRootName(a.fspath()), Common::NoArchive{});
    Update::setArchive(Update::thisRootName(b.fspath()), Common::NoArchive{});
  }

  // Records both replicas as they are now, as a successful run would leave them.
  void recordBoth() {
    // The empty path scans from the root, so the whole archive of each replica is replaced.
    for (const Replica* r : {&a, &b}) Update::setArchive(Update::thisRootName(r->fspath()), scanned(*r, ""));
  }
  // Compared with no archive, everything found is new, so applying that update to no archive gives
  // an archive of the present contents.
  static Common::Archive scanned(const Replica& r, const std::string& p) {
    return Common::apply(Update::buildUpdate(Common::NoArchive{}, r.fspath(), P(p), false).item, Common::NoArchive{});
  }
  // Looks up the recorded state of p in the replica's stored archive, without a look at the disk.
  static Common::Archive archived(const Replica& r, const std::string& p) {
    return Update::translatePathInArchive(Update::getArchive(Update::thisRootName(r.fspath())), P(p)).second;
  }
  // What update detection reports for the path now.
  static Common::UpdateItem detect(const Replica& r, const std::string& p) {
    // Unlike scanned(), this starts from the recorded archive, so the result depends on the last
    // recordBoth() or setArchive().
    return Update::buildUpdate(archived(r, p), r.fspath(), P(p), false).item;
  }

  Replica a, b;
};

}  // namespace PropagationTest
