/*
 * Builds the record of a path's kind, inode, change time and properties, and sets and checks those
 * properties. Queries by path or by open directory meet in statIn, which shares fromStat with the
 * callers that already hold a status. Property changes go through targetProps to work out the
 * wanted values, are applied, and are then verified against a status read afterwards.
 * checkUnchanged queries again and compares the result with an older record to decide whether the
 * contents may have changed.
 */
#include "fs/Fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fs/Dirfd.h"
#include "startup/Util.h"

namespace Fileinfo {

// Assigned in init and read by stampOf, so init has to run before the user's choice can count.
Prefs::Pref<bool> pretendwin;

std::string kindToString(FileKind kind) {
  switch (kind) {
    case FileKind::ABSENT: return "nonexistent";
    case FileKind::FILE: return "file";
    case FileKind::DIRECTORY: return "dir";
    case FileKind::SYMLINK: return "symlink";
  }
  return "unknown";
}

void init() {
  pretendwin = Prefs::createBool("pretendwin", false, "Use creation times for detecting updates",
                                 "When set, updates are detected by comparing creation (status-change) times "
                                 "instead of inode numbers, as on a Windows host. Useful when a replica lives "
                                 "on a file system whose inode numbers are not stable.");
}

namespace {

// Inode and change time are 0 here and the properties are the dummy ones, so look at the kind
// before using them. The Osx part is still asked for, with the kind ABSENT.
Fileinfo absent(const Fspath::Fspath& fspath, const Path::Path& path) {
  return {FileKind::ABSENT, 0, 0.0, Props::dummy, Osx::getFileInfos(fspath, path, FileKind::ABSENT)};
}

// Where the object should be; nothing when a directory on the way is missing or is
// not a directory.
std::optional<Dirfd::Location> locateOrAbsent(const Fspath::Fspath& fspath, const Path::Path& path) {
  try {
    return Dirfd::locate(fspath, path, Dirfd::Access::Read);
  } catch (const Util::SystemError& e) {
    // Other errors, such as EACCES, go on to the caller: a directory that cannot be searched must
    // not make its contents look deleted.
    if (e.code() == ENOENT || e.code() == ENOTDIR) return std::nullopt;
    throw;
  }
}

}  // namespace

namespace {

const std::string queryOperation = "querying file information";  // built once: asked for every entry of a scan

// The object `name` of the directory `at`, which is fspath+path (named only in errors).
Fileinfo fromStat(const struct stat& st, const Fspath::Fspath& fspath, const Path::Path& path) {
  FileKind kind;
  // Sockets, pipes and devices match none of the three tests and end in the Transient error.
  if (S_ISREG(st.st_mode))
    kind = FileKind::FILE;
  else if (S_ISDIR(st.st_mode))
    kind = FileKind::DIRECTORY;
  else if (S_ISLNK(st.st_mode))
    kind = FileKind::SYMLINK;
  else
    throw Util::Transient("path " + Fspath::concatToString(fspath, path) + " has unknown file type");
  // Fetched before the record is built because Props::fromStat needs it as well.
  Osx::OsxInfo osx = Osx::getFileInfos(fspath, path, kind);
  return {kind, static_cast<std::int64_t>(st.st_ino), Props::statCtime(st), Props::fromStat(st, osx), osx};
}

// The first call looks at the object itself, so anything but a link costs one fstatat. A second,
// following call is made only when the caller allows it and the `follow` preference selects the
// path. A followed link whose target is gone gives ENOENT there and is reported as absent, not as
// a symlink.
Fileinfo statIn(int at, const char* name, bool followLinks, const Fspath::Fspath& fspath, const Path::Path& path) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return absent(fspath, path);
    Util::throwSystemError("lstat", Fspath::concatToString(fspath, path));
  }
  if (S_ISLNK(st.st_mode) && followLinks && Path::isFollowed(path)) {
    if (::fstatat(at, name, &st, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return absent(fspath, path);
      Util::throwSystemError("stat", Fspath::concatToString(fspath, path));
    }
  }
  return fromStat(st, fspath, path);
}

}  // namespace

Fileinfo query(bool followLinks, const Fspath::Fspath& fspath, const Path::Path& path) {
  // The conversion surrounds the walk to the directory as well as the status call, so system
  // errors of either step reach the caller in the same form.
  return Util::convertErrorsToTransient(queryOperation, [&]() -> Fileinfo {
    std::optional<Dirfd::Location> loc = locateOrAbsent(fspath, path);
    if (!loc) return absent(fspath, path);
    return statIn(loc->at(), loc->name.c_str(), followLinks, fspath, path);
  });
}

// Spares the walk from the root when the caller has the directory open. fspath and path must still
// name the same object as dirFd and name: they decide whether a link is followed and where the Osx
// information is looked up.
Fileinfo queryIn(int dirFd, const std::string& name, bool followLinks, const Fspath::Fspath& fspath,
                 const Path::Path& path) {
  return Util::convertErrorsToTransient(queryOperation,
                                        [&] { return statIn(dirFd, name.c_str(), followLinks, fspath, path); });
}

// Makes no status call of its own: whether a link shows as SYMLINK or as its target depends on how
// the caller obtained st.
Fileinfo ofStatus(const struct stat& st, const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient(queryOperation, [&] { return fromStat(st, fspath, path); });
}

void verifyProps(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props) {
  struct stat st = Util::convertErrorsToTransient("querying file information", [&] {
    struct stat st {};
    // Unlike in query, a missing object is an error here, since there is nothing to check the
    // properties against. It is thrown inside the lambda so that it is converted like the others.
    if (!Dirfd::lstatAt(Dirfd::locate(fspath, path, Dirfd::Access::Read), st))
      throw Util::SystemError(ENOENT, "lstat", Fspath::concatToString(fspath, path));
    return st;
  });
  Props::verify(fspath, path, st, props);
}

namespace {

// The properties an action gives its target, and how they are applied; `current`
// reads the target's own, which only an update starts from.
std::pair<Props::ApplyMode, Props::Props> targetProps(const Fspath::Fspath& fspath, const PropsAction& action,
                                                      const Props::Props& newProps,
                                                      const std::function<Props::Props()>& current) {
  if (auto* s = std::get_if<Set>(&action)) return {Props::ApplyMode::Set, Props::overlay(s->props, newProps)};
  // The source is another path under the same fspath, and a link there is described itself, not
  // followed.
  if (auto* c = std::get_if<Copy>(&action))
    return {Props::ApplyMode::Set, Props::overlay(query(false, fspath, c->path).props, newProps)};
  const auto& u = std::get<Update>(action);
  // Only the parts that differ between u.props and newProps are laid over the current values, so
  // the target keeps its own value for the rest.
  return {Props::ApplyMode::Update, Props::overlay(current(), Props::changedParts(u.props, newProps))};
}

}  // namespace

void applyProps(const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                const Props::Props& newProps) {
  // Reading, each property's change and the check all work in one directory: it is
  // opened from the root once (a host's "setProp" of each directory a copy made).
  Dirfd::Reuse reuse;
  // The current properties are read, if at all, before anything is applied; verifyProps then reads
  // the status afresh instead of relying on what was asked for.
  auto [mode, props] = targetProps(fspath, action, newProps, [&] { return query(false, fspath, path).props; });
  Props::apply(fspath, path, mode, props);
  verifyProps(fspath, path, props);
}

Fileinfo applyPropsOpen(int fd, const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                        const Props::Props& newProps) {
  // A function and not a value because it may run twice: before the change, as the starting point
  // of an update, and after it, for the check. A status kept from before would show the old
  // properties.
  auto status = [&] {
    return Util::convertErrorsToTransient(queryOperation, [&] {
      struct stat st {};
      Util::checkSys(::fstat(fd, &st), "fstat", Fspath::concatToString(fspath, path));
      return st;
    });
  };
  auto [mode, props] = targetProps(fspath, action, newProps, [&] { return fromStat(status(), fspath, path).props; });
  Props::applyOpen(fd, fspath, path, mode, props);
  return checkPropsOpen(fspath, path, props, status());
}

PropsPlan planPropsOpen(const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                        const Props::Props& newProps) {
  if (std::holds_alternative<Update>(action))
    throw std::logic_error("Fileinfo.planPropsOpen: an update depends on the file's own properties");
  // No reader of current properties is passed: with updates refused above, targetProps never calls
  // it. Calling an empty std::function would throw.
  auto [mode, props] = targetProps(fspath, action, newProps, nullptr);
  Props::OpenCalls calls = Props::planOpen(fspath, path, mode, props);
  return {mode, std::move(props), std::move(calls)};
}

// st must be taken after the properties were written, or the comparison is made with the old ones.
// The same status then gives the returned record.
Fileinfo checkPropsOpen(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& written,
                        const struct stat& st) {
  Props::verify(fspath, path, st, written);
  return fromStat(st, fspath, path);
}

// The change time replaces the inode number where the latter is no steady identity. checkUnchanged
// passes both its records through here, so both are stamped by the same rule.
Stamp stampOf(const Fileinfo& info) {
  if (pretendwin.get() || Util::osType() == Util::OsType::Win32) return ByCtime{info.ctime};
  return ByInode{info.inode};
}

Osx::ResourceStamp resourceStampOf(const Fileinfo& info) { return Osx::resourceStamp(info.osxInfo); }

Unchanged checkUnchanged(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo& oldInfo) {
  // Taken before the query, so that a change made while it runs does not fall in a second earlier
  // than t0.
  double t0 = std::floor(Util::currentTime());
  Fileinfo info = query(true, fspath, path);
  // Times carry sub-second digits; what cannot be trusted is a modification within the
  // second in which this check began, so the whole seconds are compared.
  bool modifiedNow = std::floor(Props::modTimeValue(info.props)) == t0;
  // A check begun at 100.7 has t0 = 100. A file modified at 100.2 counts as changed even if time
  // and stamp agree, since another write in that second could go unnoticed; one modified at 99.9
  // is judged by time and stamp alone.
  bool dataUnchanged = Props::sameModTime(oldInfo.props, info.props) && stampOf(oldInfo) == stampOf(info) && !modifiedNow;
  // Waiting a second moves a repeated check into a later second, where the same modification time
  // no longer equals t0 and the file can pass as unchanged.
  if (modifiedNow) std::this_thread::sleep_for(std::chrono::seconds(1));
  bool resourceUnchanged = Osx::resourceUnchanged(oldInfo.osxInfo.resource, info.osxInfo.resource, t0, dataUnchanged);
  return {info, dataUnchanged, resourceUnchanged};
}

}  // namespace Fileinfo
