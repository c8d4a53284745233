#include "fs/Fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "startup/Util.h"

namespace Fileinfo {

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

// lstat/stat that tell "nothing there" (the object or a parent missing, or a parent that
// is not a directory) apart from real failures.
bool statOrAbsent(bool follow, const std::string& full, struct stat& st) {
  int rc = follow ? ::stat(full.c_str(), &st) : ::lstat(full.c_str(), &st);
  if (rc == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  Util::throwSystemError(follow ? "stat" : "lstat", full);
}

Fileinfo absent(const Fspath::Fspath& fspath, const Path::Path& path) {
  return {FileKind::ABSENT, 0, 0.0, Props::dummy, Osx::getFileInfos(fspath, path, FileKind::ABSENT)};
}

}  // namespace

Fileinfo query(bool followLinks, const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient("querying file information", [&]() -> Fileinfo {
    std::string full = Fspath::concatToString(fspath, path);
    struct stat st {};
    if (!statOrAbsent(false, full, st)) return absent(fspath, path);
    if (S_ISLNK(st.st_mode) && followLinks && Path::isFollowed(path))
      if (!statOrAbsent(true, full, st)) return absent(fspath, path);
    FileKind kind;
    if (S_ISREG(st.st_mode))
      kind = FileKind::FILE;
    else if (S_ISDIR(st.st_mode))
      kind = FileKind::DIRECTORY;
    else if (S_ISLNK(st.st_mode))
      kind = FileKind::SYMLINK;
    else
      throw Util::Transient("path " + full + " has unknown file type");
    Osx::OsxInfo osx = Osx::getFileInfos(fspath, path, kind);
    return {kind, static_cast<std::int64_t>(st.st_ino), Props::statCtime(st), Props::fromStat(st, osx), osx};
  });
}

void verifyProps(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props) {
  struct stat st = Util::convertErrorsToTransient("querying file information", [&] { return Fspath::lstat(Fspath::concat(fspath, path)); });
  Props::verify(fspath, path, st, props);
}

void applyProps(const Fspath::Fspath& fspath, const Path::Path& path, const PropsAction& action,
                const Props::Props& newProps) {
  Props::ApplyMode mode = Props::ApplyMode::Set;
  Props::Props props;
  if (auto* s = std::get_if<Set>(&action)) {
    props = Props::overlay(s->props, newProps);
  } else if (auto* c = std::get_if<Copy>(&action)) {
    props = Props::overlay(query(false, fspath, c->path).props, newProps);
  } else {
    const auto& u = std::get<Update>(action);
    mode = Props::ApplyMode::Update;
    props = Props::overlay(query(false, fspath, path).props, Props::changedParts(u.props, newProps));
  }
  Props::apply(fspath, path, mode, props);
  verifyProps(fspath, path, props);
}

Stamp stampOf(const Fileinfo& info) {
  if (pretendwin.get() || Util::osType() == Util::OsType::Win32) return ByCtime{info.ctime};
  return ByInode{info.inode};
}

Osx::ResourceStamp resourceStampOf(const Fileinfo& info) { return Osx::resourceStamp(info.osxInfo); }

Unchanged checkUnchanged(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo& oldInfo) {
  double t0 = std::floor(Util::currentTime());
  Fileinfo info = query(true, fspath, path);
  // Times carry sub-second digits; what cannot be trusted is a modification within the
  // second in which this check began, so the whole seconds are compared.
  bool modifiedNow = std::floor(Props::modTimeValue(info.props)) == t0;
  bool dataUnchanged = Props::sameModTime(oldInfo.props, info.props) && stampOf(oldInfo) == stampOf(info) && !modifiedNow;
  if (modifiedNow) std::this_thread::sleep_for(std::chrono::seconds(1));
  bool resourceUnchanged = Osx::resourceUnchanged(oldInfo.osxInfo.resource, info.osxInfo.resource, t0, dataUnchanged);
  return {info, dataUnchanged, resourceUnchanged};
}

}  // namespace Fileinfo
