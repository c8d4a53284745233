/*
 * Lists, creates, moves and removes objects by locating the parent directory first, then acting on
 * one name inside it through its descriptor. Errors pass through a converter that names the
 * operation, and absence is mostly caught before that and treated as an ordinary result. Three
 * pieces of state outlive a call: the two transfer hooks, the table of noted digests and the
 * values computed on first use. A digest noted after a copy is handed out at most once, and only
 * while the file's information still equals what was noted; otherwise the file is read. The hooks
 * run before the system call they announce, so they have also run when that call then fails.
 */
#include "fs/Os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Osx.h"
#include "startup/Util.h"

namespace Os {

namespace {

// Both hooks start as functions that do nothing, because deleteChild and movePath call them
// without testing for an empty one.
DeleteHook onDelete = [](const Fspath::Fspath&, const Path::Path&) {};
RenameHook onRename = [](const Fspath::Fspath&, const Path::Path&, const Fspath::Fspath&, const Path::Path&) {};

std::string full(const Fspath::Fspath& fspath, const Path::Path& path) { return Fspath::concatToString(fspath, path); }

// Uses lstat, so a link counts as present even when its target is missing.
bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- program directory

Fspath::Fspath computeProgramDir() {
  // The environment variable wins outright: neither default location is looked at when it is set.
  if (auto dir = Util::getenvOpt("DUPLIA")) return Fspath::canonicalize(*dir);
  std::string dir = Util::fileInHomeDir(".duplia");
  // On macOS the Library location is used only when nothing called .duplia exists in the home
  // directory, so an existing one stays in use.
  if (Osx::isMacOSX() && !lexists(dir)) dir = Util::fileInHomeDir("Library/Application Support/Duplia");
  return Fspath::canonicalize(dir);
}

const Fspath::Fspath& programDir() {
  // The static is initialised by the first call, so a later change of the environment has no
  // effect here. Should the computation throw, nothing is kept and the next call tries again.
  static const Fspath::Fspath dir = computeProgramDir();
  return dir;
}

void createProgramDir() { createProgramDir(programDir()); }

void createProgramDir(const Fspath::Fspath& dir) {
  struct stat st {};
  // Whatever already has a status here is left as it is, with its own mode. stat follows links, so
  // a link to a directory elsewhere will do.
  if (::stat(dir.str().c_str(), &st) == 0) return;
  // mkdir makes one level only: the parent directory must already exist, or this is the fatal
  // error.
  Util::convertErrorsToFatal(Util::format("creating duplia directory %s", dir.str().c_str()),
                             [&] { Util::checkSys(mkdir(dir.str().c_str(), 0700), "mkdir", dir.str()); });
}

Fspath::Fspath fileInProgramDir(const std::string& name) {
  try {
    // Called only for its check: the result is dropped, and the exception is what tells an invalid
    // name.
    Name::fromString(name);
  } catch (const std::invalid_argument&) {
    throw Util::Transient("Ill-formed name of file in DUPLIA directory: " + name);
  }
  return Fspath::child(programDir(), name);
}

std::string computeLocalHostName() {
  if (auto name = Util::getenvOpt("DUPLIALOCALHOSTNAME")) return *name;
  return Util::convertErrorsToFatal("getting the host name", [] {
    struct utsname u {};
    // Runs inside the converter, so a failing uname is fatal and not a Transient.
    Util::checkSys(uname(&u), "uname");
    return std::string(u.nodename);
  });
}

const std::string& localHostName() {
  static const std::string name = computeLocalHostName();
  return name;
}

// ---------------------------------------------------------------- directories and links

bool exists(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Fileinfo::query(false, fspath, path).kind != Fileinfo::FileKind::ABSENT;
}

namespace {

void deleteChild(int dirFd, const std::string& name, const Fspath::Fspath& fspath, const Path::Path& path);

// Every name in the open directory but "." and "..", in reading order.
std::vector<std::string> readNames(Fd::DirStream& dir) {
  // All names are copied out before any is acted on, so callers can delete entries of the same
  // directory while they walk the result.
  std::vector<std::string> names;
  while (std::optional<std::string_view> entry = dir.next()) names.emplace_back(*entry);
  return names;
}

// A leftover that stays would only be met again by the next run: it is not worth
// failing the listing of its directory, which would keep everything else in it from
// being synchronized.
void removeLeftover(int dirFd, const std::string& name, const Fspath::Fspath& fspath, const Path::Path& temp) {
  Util::debug("os", [&] { Util::printMessage("deleting old temp file %s\n", full(fspath, temp).c_str()); });
  // The conversion is inside the try, so a system error arrives here as a Transient and becomes a
  // warning. Other kinds of exception still pass through.
  try {
    Util::convertErrorsToTransient("deleting", [&] { deleteChild(dirFd, name, fspath, temp); });
  } catch (const Util::Transient& e) {
    Util::warning(Util::format("Could not delete %s, a temporary file left by an earlier run:\n%s\n"
                               "It is not synchronized; delete it by hand.\n",
                               full(fspath, temp).c_str(), e.text().c_str()));
  }
}

// The names of the open directory at fspath+path, filtered; the temporary files that
// carry leftoverSuffix are removed on the way.
std::vector<Name::Name> listOpen(Fd::DirStream& dir, const Fspath::Fspath& fspath, const Path::Path& path,
                                 const std::optional<std::string>& leftoverSuffix) {
  std::vector<Name::Name> names;
  // Asked once for the whole listing, so every name is filtered by the same rule.
  bool rsrc = Osx::rsrcEnabled();
  std::vector<std::string> leftovers;
  for (std::string& n : readNames(dir)) {
    // The size test keeps a file called just "._", which has no name after the prefix and so
    // belongs to no other file.
    if (rsrc && n.size() > 2 && n[0] == '.' && n[1] == '_') continue;
    if (isTempName(n)) {
      // Only a matching suffix marks a file for removal. A temporary with another tag is hidden
      // from the result but stays on disk.
      if (leftoverSuffix && Util::endsWith(n, *leftoverSuffix)) leftovers.push_back(std::move(n));
      continue;
    }
    names.push_back(Name::fromOwnedString(std::move(n)));
  }
  // Removal goes through the open directory's descriptor, while the path built here serves the
  // messages and the delete hook.
  for (const std::string& n : leftovers) removeLeftover(dir.fd(), n, fspath, Path::child(path, Name::fromString(n)));
  std::reverse(names.begin(), names.end());
  return names;
}

// Removes the object `name` of the open directory dirFd (at fspath+path), never
// following a link: a directory is opened below dirFd with O_NOFOLLOW, so one that is
// replaced by a link meanwhile stops the removal instead of leading out of the replica.
void deleteChild(int dirFd, const std::string& name, const Fspath::Fspath& fspath, const Path::Path& path) {
  // Used in error messages only; the object itself is reached through dirFd and name.
  std::string abs = full(fspath, path);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Already gone counts as removed. The recursion relies on this: its names are read beforehand,
    // and removing "a" also removes "._a" when resource forks are on, so the later turn of "._a"
    // finds nothing.
    if (errno == ENOENT) return;
    Util::throwSystemError("lstat", abs);
  }
  // The owner needs read, write and search permission to list a directory and unlink what is in
  // it, so the mode is widened before opening. This is how read-only trees can be removed.
  if (S_ISDIR(st.st_mode)) {
    // Failure ignored: the removal below reports the real problem.
    (void)Dirfd::chmodAt(dirFd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    Fd::DirStream dir(Dirfd::openChildDir(dirFd, name, abs), abs);
    // Everything goes with the directory, hidden temporaries and companions included.
    for (const std::string& child : readNames(dir))
      deleteChild(dir.fd(), child, fspath, Path::child(path, Name::fromString(child)));
    // Children first, then the hook, then rmdir, which accepts only an empty directory. The hook
    // therefore sees the directory still in place but emptied.
    onDelete(fspath, path);
    Util::checkSys(::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR), "rmdir", abs);
    Dirfd::forgetBelow(fspath, path);
    return;
  }
  bool file = S_ISREG(st.st_mode);
  // Sockets, pipes and devices are refused. Inside a tree this stops the whole removal, and what
  // was deleted before it stays deleted.
  if (!file && !S_ISLNK(st.st_mode)) throw Util::Transient("path " + abs + " has unknown file type");
  // Read-only files cannot be removed on such hosts.
  if (file && Util::osType() != Util::OsType::Unix) (void)::fchmodat(dirFd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  // The hook is called while the file still exists. A link is removed without a call.
  if (!S_ISLNK(st.st_mode)) onDelete(fspath, path);
  Util::checkSys(::unlinkat(dirFd, name.c_str(), 0), "unlink", abs);
  // The companion goes after its file, and most files have none, so ENOENT is no failure here.
  if (file && Osx::rsrcEnabled()) {
    std::string companion = "._" + name;
    if (::unlinkat(dirFd, companion.c_str(), 0) != 0 && errno != ENOENT)
      Util::throwSystemError("unlink", Osx::appleDoublePath(fspath, path));
  }
}

}  // namespace

std::optional<Fd::DirStream> openDirectory(const Fspath::Fspath& fspath, const Path::Path& path,
                                           const Fd::DirStream* parent, const Name::Name* name) {
  return Util::convertErrorsToTransient("scanning directory", [&]() -> std::optional<Fd::DirStream> {
    try {
      // Both parent and name are needed for the short way; with either one missing the path is
      // walked from the replica root.
      if (parent && name) {
        std::string shown = full(fspath, path);
        Fd::Fd dir = Dirfd::openDirIn(parent->fd(), name->str(), shown, Path::isFollowed(path));
        return Fd::DirStream(std::move(dir), std::move(shown));
      }
      Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
      return Fd::DirStream(Dirfd::openAt(loc, O_RDONLY | O_DIRECTORY), loc.full);
    } catch (const Util::SystemError& e) {
      // Must be caught inside the converter, where the error still carries its code. Only ENOENT
      // means absent; a path that is not a directory, for one, is still an error.
      if (e.code() == ENOENT) return std::nullopt;
      throw;
    }
  });
}

std::vector<Name::Name> listOpenDirectory(Fd::DirStream& dir, const Fspath::Fspath& fspath, const Path::Path& path,
                                          const std::optional<std::string>& leftoverTag) {
  return Util::convertErrorsToTransient("scanning directory", [&] {
    std::optional<std::string> leftoverSuffix;
    // No tag means nothing is removed. An empty tag is different: it gives the bare suffix, which
    // every temporary name ends with, so all of them are removed.
    if (leftoverTag) leftoverSuffix = tempFileSuffix(*leftoverTag);
    return listOpen(dir, fspath, path, leftoverSuffix);
  });
}

std::vector<Name::Name> listChildren(const Fspath::Fspath& fspath, const Path::Path& path,
                                     const std::optional<std::string>& leftoverTag) {
  std::optional<Fd::DirStream> dir = openDirectory(fspath, path);
  // A missing directory and an empty one look the same to the caller; use openDirectory where the
  // difference matters.
  if (!dir) return {};
  return listOpenDirectory(*dir, fspath, path, leftoverTag);
}

namespace {

std::string readLinkAt(int at, const char* name, const std::string& shown) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = Util::checkSys(::readlinkat(at, name, buffer.data(), buffer.size()), "readlink", shown);
    // readlinkat cuts a long target without reporting it, so a full buffer may hold only part. The
    // result is accepted only when at least one byte is left over: a target of exactly 4096 bytes
    // is read again with 8192.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string readSymlink(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient("reading symbolic link", [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
    return readLinkAt(loc.at(), loc.name.c_str(), loc.full);
  });
}

std::string readSymlinkIn(int dirFd, const std::string& name, const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient("reading symbolic link",
                                        [&] { return readLinkAt(dirFd, name.c_str(), full(fspath, path)); });
}

void writeSymlink(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& target) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin())
    throw Util::Transient("symlink not supported under Win32");
  Util::convertErrorsToTransient("writing symbolic link", [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    // The target is stored as given, without a check that it exists. symlinkat does not replace an
    // existing object, which gives an error instead.
    Util::checkSys(::symlinkat(target.c_str(), loc.at(), loc.name.c_str()), "symlink", loc.full);
  });
}

void createDirectory(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props) {
  Util::convertErrorsToTransient("creating directory", [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    // The mask keeps the permission, set-id and sticky bits. The process umask still applies in
    // mkdirat, so the directory can end up with fewer bits than props asks for.
    Util::checkSys(::mkdirat(loc.at(), loc.name.c_str(), static_cast<mode_t>(Props::permBits(props) & 07777)),
                   "mkdir", loc.full);
  });
}

void deleteRecursively(const Fspath::Fspath& fspath, const Path::Path& path) {
  Util::convertErrorsToTransient("deleting", [&] {
    Dirfd::Location loc;
    try {
      // Only the search for the parent is inside this try. ENOENT and ENOTDIR mean that a
      // directory on the way is missing or is something else, so the object cannot exist; the same
      // codes from the removal itself are not swallowed here.
      loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    } catch (const Util::SystemError& e) {
      if (e.code() == ENOENT || e.code() == ENOTDIR) return;  // nothing there to delete
      throw;
    }
    deleteChild(loc.at(), loc.name, fspath, path);
  });
}

// ---------------------------------------------------------------- renaming

namespace {

// Moves the object; returns the errno of a failed move when `returnFailure`, 0 on
// success. The companion follows only a successful move.
int movePath(const Fspath::Fspath& sourceRoot, const Path::Path& source, const Fspath::Fspath& targetRoot,
             const Path::Path& target, bool returnFailure) {
  // Both ends are located before the hook and the move, so a missing parent on either side throws
  // even when returnFailure is set.
  Dirfd::Location from = Dirfd::locate(sourceRoot, source, Dirfd::Access::Write);
  Dirfd::Location to = Dirfd::locate(targetRoot, target, Dirfd::Access::Write);
  Util::debug("os", [&] { Util::printMessage("rename %s to %s\n", from.full.c_str(), to.full.c_str()); });
  onRename(sourceRoot, source, targetRoot, target);
  if (::renameat(from.at(), from.name.c_str(), to.at(), to.name.c_str()) != 0) {
    // errno is read straight after the failed call, before anything else can change it. It is
    // never 0 on failure, which leaves 0 free to mean success.
    if (returnFailure) return errno;
    Util::throwSystemError("rename", from.full);
  }
  Dirfd::forgetBelow(sourceRoot, source);
  Dirfd::forgetBelow(targetRoot, target);
  // When the source has a companion it moves too. When it has none, a companion left at the target
  // is removed, or the moved file would take on the resource fork of the file it replaced.
  if (Osx::rsrcEnabled()) {
    std::string fromCompanion = "._" + from.name, toCompanion = "._" + to.name;
    struct stat st;
    if (::fstatat(from.at(), fromCompanion.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      Util::checkSys(::renameat(from.at(), fromCompanion.c_str(), to.at(), toCompanion.c_str()), "rename",
                     Osx::appleDoublePath(from.full));
    else if (::unlinkat(to.at(), toCompanion.c_str(), 0) != 0 && errno != ENOENT)
      Util::throwSystemError("unlink", Osx::appleDoublePath(to.full));
  }
  return 0;
}

}  // namespace

void renamePath(const Fspath::Fspath& sourceRoot, const Path::Path& source, const Fspath::Fspath& targetRoot,
                const Path::Path& target) {
  Util::convertErrorsToTransient("renaming", [&] { movePath(sourceRoot, source, targetRoot, target, false); });
}

std::optional<Util::Transient> renameUnlessRefused(const Fspath::Fspath& sourceRoot, const Path::Path& source,
                                                   const Fspath::Fspath& targetRoot, const Path::Path& target) {
  // Only the errno of the main rename comes back as a number; failures in locating the ends or
  // moving the companion leave this call as exceptions.
  int refused = Util::convertErrorsToTransient("renaming", [&] {
    return movePath(sourceRoot, source, targetRoot, target, true);
  });
  if (refused == 0) return std::nullopt;
  try {
    // The error is thrown into the converter just to be caught again, so that the returned
    // Transient is worded by the same code as one from renamePath.
    Util::convertErrorsToTransient("renaming", [&] {
      throw Util::SystemError(refused, "rename", full(sourceRoot, source));
    });
  } catch (const Util::Transient& e) {
    return e;
  }
  return std::nullopt;
}

void setTransferHooks(DeleteHook del, RenameHook ren) {
  // Neither hook may be empty: they are called untested, and calling an empty std::function
  // throws.
  onDelete = std::move(del);
  onRename = std::move(ren);
}

Util::Restorer saveHooks() {
  // The closure holds its own copies, so it brings back the hooks of this moment however often
  // they are replaced before it runs.
  return [del = onDelete, ren = onRename] { setTransferHooks(del, ren); };
}

// ---------------------------------------------------------------- temporary names

bool isTempName(std::string_view n) {
  // The tag between name and suffix is not looked at, so temporaries of every root are recognised.
  return Util::endsWith(n, tempFileSuffixFixed) && Util::startsWith(n, tempFilePrefix);
}

std::string tempFileSuffix(const std::string& tag) {
  return tag.empty() ? std::string(tempFileSuffixFixed) : "." + tag + tempFileSuffixFixed;
}

namespace {

// The longest name the file system of the open directory accepts.
size_t nameLimit(const Dirfd::Location& loc) {
  // fpathconf gives -1 both on failure and when there is no fixed limit; either way NAME_MAX is
  // used.
  long limit = loc.dir ? ::fpathconf(loc.at(), _PC_NAME_MAX) : -1;
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// At most `room` bytes of `name`, never cut inside a UTF-8 sequence.
std::string_view cutName(std::string_view name, size_t room) {
  // A name that fits is returned whole, so name[room] below is always inside the string. That byte
  // is the first one dropped: while it continues a sequence, the cut moves back. For a two-byte
  // character with room 1, the second byte is a continuation, so room becomes 0.
  if (name.size() <= room) return name;
  while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
  return name.substr(0, room);
}

}  // namespace

Path::Path makeTempPath(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& tag) {
  auto split = Path::splitLast(path);
  // The empty path is the replica root itself, which has no name to build a sibling from.
  if (!split) throw std::logic_error("Os.makeTempPath of the empty path");
  const Name::Name& name = split->first;
  const Path::Path& parent = split->second;
  const std::string suffix = tempFileSuffix(tag);
  const std::string prefix = tempFilePrefix;
  return Util::convertErrorsToTransient("choosing a temporary name", [&] {
    // All candidates are siblings: their directory is opened once.
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
    const size_t limit = nameLimit(loc);
    for (int i = 0; i < tempPathAttempts; ++i) {
      // The suffix brings its own dot. For name "a" and tag "x" the first candidate is
      // ".#a.x.duplia.tmp" and the second ".#a..001..x.duplia.tmp", which still has the prefix and
      // ending isTempName looks for.
      std::string tail = i == 0 ? suffix : Util::format("..%03d.%s", i, suffix.c_str());
      // The subtraction is unsigned, hence the test before it. With a limit of 255 and no tag, the
      // first try leaves 255 - 2 - 11 = 242 bytes for the name, and the numbered ones 236.
      size_t room = limit > prefix.size() + tail.size() ? limit - prefix.size() - tail.size() : 0;
      loc.name = prefix + std::string(cutName(name.str(), room)) + tail;
      struct stat st;
      // Nothing is created or reserved: the name was free when looked at, and a second call before
      // the caller creates the file can return the same one.
      if (!Dirfd::lstatAt(loc, st)) return Path::child(parent, Name::fromString(loc.name));
    }
    throw Util::Transient(Util::format(
        "Could not find an unused temporary name for %s after %d attempts: remove the files %s* left in its "
        "directory and try again",
        full(fspath, path).c_str(), tempPathAttempts, full(fspath, Path::child(parent, Name::fromString(prefix + name.str()))).c_str()));
  });
}

// ---------------------------------------------------------------- fingerprints

namespace {

struct WrittenDigest {
  Fileinfo::Fileinfo info;
  FullFingerprint fingerprint;
};

// A file's note lives from the end of its copy to its check, and a whole directory's
// files are copied before any of them is checked: with many files to a directory the
// table holds tens of thousands of notes, noted and taken one after the other. They are
// kept by directory, then by name, and the directory last used is remembered, so that a
// note or a take costs one short name's lookup instead of building and hashing the file's
// whole path. A directory is known by its full path, so the same file reached through a
// different working directory is the same note.
class WrittenDigests {
 public:
  // The directory's notes, made when `create`; else null when it has none.
  std::unordered_map<std::string, WrittenDigest>* dir(const Fspath::Fspath& fspath, const Path::Path& path,
                                                      bool create) {
    std::string_view parent = parentOf(path);
    // The parent is compared as a view into the path, so a run of files from one directory builds
    // no key and hashes no directory path.
    if (last_ && lastFspath_ == fspath.str() && lastParent_ == parent) return &last_->second;
    // For a file directly in the root the key is the root's own path.
    std::string key = parent.empty() ? fspath.str() : full(fspath, Path::parent(path));
    auto it = dirs_.find(key);
    if (it == dirs_.end()) {
      // The remembered directory is left alone on a miss, since it still points at a live entry.
      if (!create) return nullptr;
      it = dirs_.emplace(std::move(key), std::unordered_map<std::string, WrittenDigest>()).first;
    }
    // Pointers to elements of an unordered_map survive rehashing, so this stays valid while other
    // directories are added. Only erasing the entry ends it, which is why dropIfEmpty resets it.
    last_ = &*it;
    lastFspath_ = fspath.str();
    lastParent_.assign(parent);
    return &it->second;
  }
  // Drops the directory `notes` came from once they are all taken.
  void dropIfEmpty(std::unordered_map<std::string, WrittenDigest>* notes) {
    if (!notes->empty()) return;
    // Holds for callers that have just got notes from dir, which made that directory the
    // remembered one. After the erase their pointer is dead and must not be used again.
    if (last_ && &last_->second == notes) {
      dirs_.erase(last_->first);
      last_ = nullptr;
    }
  }
  bool empty() const { return dirs_.empty(); }
  static std::string nameOf(const Path::Path& path) {
    const std::string& p = path.str();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }

 private:
  static std::string_view parentOf(const Path::Path& path) {
    std::string_view p = path.str();
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  }
  std::unordered_map<std::string, std::unordered_map<std::string, WrittenDigest>> dirs_;
  std::pair<const std::string, std::unordered_map<std::string, WrittenDigest>>* last_ = nullptr;
  std::string lastFspath_, lastParent_;
};

WrittenDigests& writtenDigests() {
  // One table for the process, without a lock of its own, so calls that reach it must not overlap.
  // That includes hasNotedDigest, since even a lookup changes the remembered directory.
  static WrittenDigests table;
  return table;
}

}  // namespace

void noteWrittenDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info,
                       const FullFingerprint& fingerprint) {
  // Only plain files without a resource fork get a note. A second note for the same path replaces
  // the first.
  if (info.kind != Fileinfo::FileKind::FILE || !std::holds_alternative<Osx::NoRess>(info.osxInfo.resource)) return;
  (*writtenDigests().dir(fspath, path, true))[WrittenDigests::nameOf(path)] = WrittenDigest{info, fingerprint};
}

void forgetWrittenDigest(const Fspath::Fspath& fspath, const Path::Path& path) {
  WrittenDigests& table = writtenDigests();
  // Saves the lookup, and on a miss the building of a key, when nothing is noted at all.
  if (table.empty()) return;
  auto* notes = table.dir(fspath, path, false);
  if (!notes) return;
  notes->erase(WrittenDigests::nameOf(path));
  table.dropIfEmpty(notes);
}

bool hasNotedDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info) {
  WrittenDigests& table = writtenDigests();
  if (table.empty()) return false;
  auto* notes = table.dir(fspath, path, false);
  if (!notes) return false;
  auto it = notes->find(WrittenDigests::nameOf(path));
  return it != notes->end() && it->second.info == info;
}

namespace {

// Counts only notes whose digest was handed out, not those dropped because the information
// differed.
std::atomic<long> notesUsed{0};

// The noted digest of the file, once, when its information is still exactly info.
std::optional<FullFingerprint> takeNotedDigest(const Fspath::Fspath& fspath, const Path::Path& path,
                                               const Fileinfo::Fileinfo& info) {
  WrittenDigests& table = writtenDigests();
  if (table.empty()) return std::nullopt;
  auto* notes = table.dir(fspath, path, false);
  if (!notes) return std::nullopt;
  auto it = notes->find(WrittenDigests::nameOf(path));
  if (it == notes->end()) return std::nullopt;
  // Any write, truncation, change of properties or replacement since shows in the
  // information (the change time at least), and then the file is read.
  WrittenDigest w = std::move(it->second);
  // Taken out before the comparison, so a note that no longer fits is dropped as well. The digest
  // was moved to a local first, because dropIfEmpty may destroy the map it lived in.
  notes->erase(it);
  table.dropIfEmpty(notes);
  if (!(w.info == info)) return std::nullopt;
  ++notesUsed;
  return w.fingerprint;
}

}  // namespace

long notedDigestsUsed() { return notesUsed; }

void noteReadDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info,
                    const FullFingerprint& fingerprint) {
  // Goes into the same table, so the same limits apply and a read note replaces a written one for
  // that path.
  noteWrittenDigest(fspath, path, info, fingerprint);
}

FullFingerprint fingerprintFile(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info) {
  // A used note skips the reading of both data and resource fork. Nothing here checks whether the
  // file changes while it is read; fingerprintStable does that.
  if (std::optional<FullFingerprint> noted = takeNotedDigest(fspath, path, info)) return *noted;
  Fingerprint::Fingerprint data = Fingerprint::ofFile(fspath, path);
  return {data, Osx::resourceFingerprint(fspath, path, info.osxInfo)};
}

namespace {
std::function<void()> beforeFingerprintAttempt;
}  // namespace

void setBeforeFingerprintAttemptHook(std::function<void()> hook) { beforeFingerprintAttempt = std::move(hook); }

std::pair<Fileinfo::Fileinfo, FullFingerprint> fingerprintStable(const Fspath::Fspath& fspath,
                                                                 const Path::Path& path,
                                                                 const Fileinfo::Fileinfo& info,
                                                                 const std::optional<FullFingerprint>& known) {
  Fileinfo::Fileinfo current = info;
  std::optional<Fingerprint::Fingerprint> data, resource;
  // When known is given the table is not consulted, and a note for the file stays in it.
  std::optional<FullFingerprint> noted = known ? known : takeNotedDigest(fspath, path, info);
  if (noted) {
    data = noted->data;
    resource = noted->resource;
  }
  for (int attempt = 0; attempt < fingerprintAttempts; ++attempt) {
    // Runs before the digests are computed, so a change made by the hook is met by this attempt's
    // reading or its check.
    if (beforeFingerprintAttempt) beforeFingerprintAttempt();
    Fingerprint::Fingerprint d = data ? *data : Fingerprint::ofFile(fspath, path);
    Fingerprint::Fingerprint r = resource ? *resource : Osx::resourceFingerprint(fspath, path, current.osxInfo);
    // The check comes after the reading and compares with the information held from before it, so
    // a change in between shows. It also runs when both digests were supplied and nothing was
    // read.
    Fileinfo::Unchanged check = Fileinfo::checkUnchanged(fspath, path, current);
    if (check.dataUnchanged && check.resourceUnchanged) return {check.info, FullFingerprint{d, r}};
    // A part that did not change keeps its digest. If only the data changed in attempt 0, attempt
    // 1 reads the data again and reuses the resource digest.
    data = check.dataUnchanged ? std::optional(d) : std::nullopt;
    resource = check.resourceUnchanged ? std::optional(r) : std::nullopt;
    // The next attempt is measured against the newest information; with the old one, a file
    // changed once would fail every later check.
    current = check.info;
  }
  throw Util::Transient(
      Util::format("Failed to fingerprint file \"%s\": the file keeps on changing", full(fspath, path).c_str()));
}

std::string fullFingerprintToString(const FullFingerprint& ffp) {
  return Util::format("(%s,%s)", Fingerprint::toHex(ffp.data).c_str(), Fingerprint::toHex(ffp.resource).c_str());
}

// ---------------------------------------------------------------- sockets

int acceptRetrying(int socket, struct sockaddr* address, socklen_t* length) {
  for (;;) {
    int fd = accept(socket, address, length);
    if (fd >= 0) return fd;
    // Only an interrupted call is repeated. A connection dropped before it was accepted throws
    // like any other failure, so the caller must expect that.
    if (errno != EINTR) Util::throwSystemError("accept", "");
  }
}

}  // namespace Os
