// Dirfd: paths inside a replica reached through directory descriptors opened from the
// replica's root down, so that a directory replaced by a symbolic link while a run goes
// on is never followed out of the replica.
//
// Contract:
// - A path is located relative to the replica root that holds it (a root registered
//   with addReplicaRoot; an fspath under no registered root counts as a root itself).
//   The root may itself be a symbolic link; below it every directory component is
//   opened with O_NOFOLLOW, except where the `follow` preference selects its path.
// - A component that is a symbolic link where a directory is needed is the
//   Util::Transient error "... is a symbolic link, not a directory ..." naming it;
//   nothing behind it is read or changed. A missing component or one that is not a
//   directory is the SystemError (ENOENT, ENOTDIR) of the open, for callers that treat
//   it as "absent".
// - locate gives the open directory that holds the object and the object's name in
//   it; callers use the *at calls on that pair. The root itself is named by its full
//   path relative to AT_FDCWD.
// - Locations taken for writing mark their root as written: flushWritten flushes
//   those file systems (syncfs) and forgets them.
// - Inside a Reuse scope, locations reuse the directories opened since the scope
//   began (a scan walks one directory after the other; a copy of one file works in
//   two). A scope is short and holds no move or removal of a directory: what it
//   reuses was opened from the root down during the scope. Scopes and what they
//   reuse belong to the thread that opened them.
// - While a Hold on a directory is alive, locations of the objects in it use one
//   descriptor of that directory, opened from the root down on first use, across
//   every step of the work that holds it (a subtree copy works in each directory it
//   creates for many steps). A Hold stops serving, for good, once this process moves
//   or removes that directory or one above it (Os calls forgetBelow); at most
//   heldOpenLimit held descriptors are open at once, the others are opened again
//   from the root when next needed. Holds belong to the thread that made them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fs/Fd.h"
#include "paths/Fspath.h"
#include "paths/Path.h"

namespace Dirfd {

// The roots of the replicas this process works on.
void addReplicaRoot(const Fspath::Fspath& root);
void forgetReplicaRoots();

enum class Access { Read, Write };

struct Location {
  std::shared_ptr<const Fd::Fd> dir;  // empty when the object is a replica root
  std::string name;                   // the object's name in dir (the root's full path when dir is empty)
  std::string full;                   // the object's full path, for messages
  std::string inRoot;                 // the object's path relative to its replica root
  int at() const { return dir ? dir->get() : AT_FDCWD; }
  // Whether a symbolic link at this location is to be followed (`follow`).
  bool followed() const;
  // AT_SYMLINK_NOFOLLOW for the *at calls that change the object, unless a link there
  // is to be followed (`follow`, or the root itself).
  int noFollowFlag() const { return dir && !followed() ? AT_SYMLINK_NOFOLLOW : 0; }
};

// The directory holding fspath+path, opened from the root down.
Location locate(const Fspath::Fspath& fspath, const Path::Path& path, Access access);

// The object at loc opened with `flags` (O_NOFOLLOW added unless the location is
// followed); a link in its place is the Transient link error when `flags` holds
// O_DIRECTORY.
Fd::Fd openAt(const Location& loc, int flags, mode_t mode = 0);
// The same for `name` in the open directory dirFd, O_NOFOLLOW added when `noFollow`
// (what loc.dir && !loc.followed() gives): it reads no preference, so that any
// thread may open a location its caller found.
Fd::Fd openAt(int dirFd, const std::string& name, const std::string& full, bool noFollow, int flags, mode_t mode = 0);
// The same for a child `name` of an open directory at `full`.
Fd::Fd openChildDir(int dirFd, const std::string& name, const std::string& full, int flags = O_RDONLY);
// The directory `name` of the open directory dirFd, for a walk that opens each level
// from the one above (a scan): a link there is followed only when `followed` (the
// `follow` preference selects its path), and is the Transient link error otherwise.
Fd::Fd openDirIn(int dirFd, const std::string& name, const std::string& full, bool followed, int flags = O_RDONLY);

// fchmodat, with its result and errno. With AT_SYMLINK_NOFOLLOW the C library opens
// the object, reads its status and changes its mode through /proc; the kernel's own
// call (where it has one) does it in one step.
int chmodAt(int dirFd, const char* name, mode_t mode, int flags);

// fstatat on the location without following a final link; false when nothing is there.
bool lstatAt(const Location& loc, struct stat& st);

// The Transient error for a link met where a directory was needed.
[[noreturn]] void throwLinkInTheWay(const std::string& full);

// Flushes the file systems of the roots written since the last call (one syncfs each).
void flushWritten();
// Forgets the written roots without flushing them.
void forgetWritten();

class Reuse {
 public:
  Reuse();
  ~Reuse();
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;
};
// Drops what the open Reuse scopes hold, after a directory was moved or removed.
void forgetReused();
// The same, and ends the holds of fspath+path and of every directory below it: that
// directory was just moved or removed.
void forgetBelow(const Fspath::Fspath& fspath, const Path::Path& path);

class Hold {
 public:
  Hold() = default;
  // Holds the directory fspath+path (nothing is opened yet).
  Hold(const Fspath::Fspath& fspath, const Path::Path& path);
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

 private:
  struct HeldDir* entry_ = nullptr;
};
inline constexpr size_t heldOpenLimit = 64;
// The number of held descriptors open now, for tests.
size_t heldOpen();

// Test seam: runs with the full path of every directory just before openChildDir opens
// it (the walk of a recursive deletion). Empty to remove.
void setBeforeOpenHook(std::function<void(const std::string&)> hook);

}  // namespace Dirfd
