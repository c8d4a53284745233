// Fileinfo: what lives at a path (kind, inode, change time, properties, resource-fork
// information), the cheap stamp that lets update detection skip unchanged files, and
// the writing of properties back to disk.
//
// Contract:
// - query never follows a final symbolic link unless asked to and the path is one the
//   `follow` patterns select. A missing object, or one below a non-directory, is ABSENT
//   (not an error); a device, pipe or socket is the Transient error
//   "path <full path> has unknown file type" (nothing is ever opened). Other system
//   errors are Transient "Error in querying file information:\n...".
// - checkUnchanged trusts a file only when its time and stamp are unchanged and it was
//   not modified in the very second the check began (then it waits one second and
//   reports a change).
// - applyProps always re-reads what it wrote and fails with a "Failed to set ..."
//   Transient error when the disk disagrees.
#pragma once

#include <cstdint>
#include <tuple>
#include <variant>

#include "fs/FileKind.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "remote/Marshal.h"
#include "startup/Prefs.h"

namespace Fileinfo {

struct Fileinfo {
  FileKind kind;
  std::int64_t inode;
  double ctime;
  Props::Props props;
  Osx::OsxInfo osxInfo;
  auto fields() { return std::tie(kind, inode, ctime, props, osxInfo); }
  auto fields() const { return std::tie(kind, inode, ctime, props, osxInfo); }
  friend bool operator==(const Fileinfo&, const Fileinfo&) = default;
};

struct ByInode {
  std::int64_t inode;
  auto fields() { return Marshal::fieldsOf(Marshal::native(inode)); }
  auto fields() const { return Marshal::fieldsOf(Marshal::native(inode)); }
  friend bool operator==(const ByInode&, const ByInode&) = default;
};
struct ByCtime {
  double ctime;
  auto fields() { return std::tie(ctime); }
  auto fields() const { return std::tie(ctime); }
  friend bool operator==(const ByCtime&, const ByCtime&) = default;
};
using Stamp = std::variant<ByInode, ByCtime>;

// Where the properties to write start from.
struct Set {
  Props::Props props;  // a default record
  auto fields() { return std::tie(props); }
  auto fields() const { return std::tie(props); }
  friend bool operator==(const Set&, const Set&) = default;
};
struct Copy {
  Path::Path path;  // another path of the same replica
  auto fields() { return std::tie(path); }
  auto fields() const { return std::tie(path); }
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Update {
  Props::Props props;  // the properties recorded before: only the differences are written
  auto fields() { return std::tie(props); }
  auto fields() const { return std::tie(props); }
  friend bool operator==(const Update&, const Update&) = default;
};
using PropsAction = std::variant<Set, Copy, Update>;

extern Prefs::Pref<bool> pretendwin;  // "pretendwin"

// Registers "pretendwin".
void init();

Fileinfo query(bool followLinks, const Fspath::Fspath& fspath, const Path::Path& path);
// The same for fspath+path, which is `name` in the open directory dirFd (a scan that
// holds the directory it lists).
Fileinfo queryIn(int dirFd, const std::string& name, bool followLinks, const Fspath::Fspath& fspath,
                 const Path::Path& path);

// What query(false, ...) gives for fspath+path when `st` is its status, read by
// another thread (a worker that looked at a file it had just copied).
Fileinfo ofStatus(const struct stat& st, const Fspath::Fspath& fspath, const Path::Path& path);

void applyProps(const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                const Props::Props& newProps);
// applyProps on the file fspath+path open as fd: the changes are made on the
// descriptor and checked against its status, and the information read back is given
// (what query would give for that path now).
Fileinfo applyPropsOpen(int fd, const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                        const Props::Props& newProps);
// applyPropsOpen in two halves, for a file whose descriptor another thread works on (a
// copy a worker writes): the plan is made here beforehand, and the status that thread
// reads once it made the calls is checked here after, giving what applyPropsOpen gives.
// An Update starts from the file's own properties, unknown beforehand: not planned.
struct PropsPlan {
  Props::ApplyMode mode;
  Props::Props props;
  Props::OpenCalls calls;
};
PropsPlan planPropsOpen(const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                        const Props::Props& newProps);
// The check of the file's status `st` against the properties written (plan.props).
Fileinfo checkPropsOpen(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& written,
                        const struct stat& st);
// Re-reads the object (links not followed) and checks its time and permissions.
void verifyProps(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props);

Stamp stampOf(const Fileinfo& info);
Osx::ResourceStamp resourceStampOf(const Fileinfo& info);

struct Unchanged {
  Fileinfo info;
  bool dataUnchanged;
  bool resourceUnchanged;
};
Unchanged checkUnchanged(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo& oldInfo);

}  // namespace Fileinfo
