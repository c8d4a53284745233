/*
 * Keeps earlier versions of replica objects as numbered backups plus a stash at version 0, and
 * finds them again by fingerprint. init has to run first, because it fills the preference and
 * command globals that the other functions read; setupBackups then validates them and extends the
 * ignore list. A backup follows one path: choose the root, compute the name, create and check its
 * directory, rotate older versions, then move or copy the object in. The stash shares these
 * helpers but first decides whether a copy is needed. Versions are found by probing names on disk,
 * so changing the prefix, suffix or location hides those kept under the former names.
 */
#include "propagation/Stasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "archive/Update.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "propagation/Copy.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "startup/Util.h"

namespace Stasher {

// These globals hold no usable preference until init() assigns them, so nothing here may read them
// during static initialization.
Prefs::Pref<std::string> backuplocation;
Pred::Pred backup;
Pred::Pred backupnot;
Prefs::Pref<std::string> backupprefix;
Prefs::Pref<std::string> backupsuffix;
Prefs::Pref<bool> backups;
Prefs::Pref<int> maxbackups;
Prefs::Pref<std::string> backupdir;
Pred::Pred backupcurrent;
Pred::Pred backupcurrentnot;

namespace {

using Fileinfo::FileKind;

constexpr std::string_view versionTag = "$VERSION";
const std::string backupFileIgnorePattern = "Name *.duplia.bak";

// Both commands stay default-constructed until init() declares them. The promise-returning
// functions test "declared" before using them.
Remote::RootCmd<std::monostate, void> initBackupsCmd;
Remote::RootCmd<Path::Path, void> keepCopyAsBackupCmd;
bool declared = false;

template <class F>
void trace(F&& f) {
  Util::debug("stasher", std::forward<F>(f));
}

bool isEmpty(const Pred::Pred& p) { return Pred::preference(p).get().empty(); }

// ---------------------------------------------------------------- names

size_t countTags(std::string_view text) {
  // The tag cannot overlap itself, so restarting one character after a match still counts whole
  // tags: "$VERSION.$VERSION" gives 2.
  size_t n = 0;
  for (size_t at = text.find(versionTag); at != std::string_view::npos; at = text.find(versionTag, at + 1)) ++n;
  return n;
}

// Exactly one tag must exist across both texts: without one, all versions would share a name and
// overwrite each other. Callers pass prefixName(), so a tag in the directory part does not count:
// with "$VERSION/x." and an untagged suffix the total is 0, which is fatal.
void checkTags(const std::string& prefix, const std::string& suffix) {
  size_t tags = countTags(prefix + suffix);
  if (tags >= 2)
    throw Util::Fatal("The tag $VERSION should only appear once in the backups(prefix|suffix) preferences.");
  if (tags == 0) throw Util::Fatal("Either backupprefix or backupsuffix must contain $VERSION");
}

// The text with its tag (at most one) replaced.
std::string fillTag(const std::string& text, const std::string& version) {
  // With prefix ".bak.$VERSION." and version "002" the result is ".bak.002.". Text without the tag
  // comes back unchanged, which is normal for whichever of prefix and suffix does not carry it.
  size_t at = text.find(versionTag);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + version + text.substr(at + versionTag.size());
}

// Index just after the last '/', '\' or ':', or 0 when there is none: 4 for "old/.bak.$VERSION.".
// Both prefixName and prefixDir cut at this index, so together they cover the whole preference.
size_t finalComponentStart(const std::string& prefix) {
  size_t at = prefix.find_last_of("/\\:");
  return at == std::string::npos ? 0 : at + 1;
}

// P: the final component of "backupprefix".
std::string prefixName() {
  const std::string& p = backupprefix.get();
  return p.substr(finalComponentStart(p));
}

// The directory part of "backupprefix" as replica-relative components.
std::optional<Path::Path> prefixDir() {
  // Gives nullopt when the prefix is a bare name, which tells backupName to leave the backup
  // beside the object. "old\x/.bak.$VERSION." gives "old/x".
  const std::string& p = backupprefix.get();
  size_t start = finalComponentStart(p);
  if (start == 0) return std::nullopt;
  std::string dir = p.substr(0, start);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t from = 0;
  // The bound is inclusive because dir normally ends in a separator: "old/" yields "old", then one
  // empty part at from == 4, which is dropped. Empty parts from doubled slashes disappear the same
  // way.
  while (from <= dir.size()) {
    size_t to = dir.find('/', from);
    if (to == std::string::npos) to = dir.size();
    std::string part = dir.substr(from, to - from);
    if (!part.empty()) parts.push_back(part);
    from = to + 1;
  }
  // backupName joins this directory below the parent of the object, so an absolute path, a ".." or
  // a drive-like part could not be kept inside the backup root. The emptiness test comes first and
  // guards against a prefix such as "/.bak.", which has no parts at all.
  bool plain = !parts.empty() && dir.front() != '/' &&
               std::none_of(parts.begin(), parts.end(), [](const std::string& s) {
                 return s == "." || s == ".." || s.find(':') != std::string::npos;
               });
  if (!plain)
    throw Util::Fatal("The directory part of the backupprefix preference ('" + p +
                      "') must be a relative path of plain names, such as 'old/' in 'old/.bak.$VERSION.'");
  // Rebuilt from the parts rather than taken from dir, so that the path has single slashes and no
  // trailing one: "old//x/" becomes "old/x".
  std::string joined;
  for (const std::string& s : parts) joined += (joined.empty() ? "" : "/") + s;
  return Path::fromString(joined);
}

// Quotes every character the expression syntax of patterns treats specially.
std::string quoteRx(std::string_view text) {
  std::string out;
  for (char c : text) {
    // strchr also matches the terminating null of its search string, so a null character has to be
    // excluded explicitly or it would be escaped.
    if (std::strchr("|()*+?[.^${\\", c) && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

// Expression matching text with the tag replaced by group and the rest taken literally:
// ".bak.$VERSION." with group "[0-9]+" gives "\.bak\.[0-9]+\.". The halves are quoted separately
// because the group must keep its special characters, and the '$' of the tag must not be quoted
// before the tag is found.
std::string versionedRx(const std::string& text, const std::string& group) {
  size_t at = text.find(versionTag);
  if (at == std::string::npos) return quoteRx(text);
  return quoteRx(text.substr(0, at)) + group + quoteRx(text.substr(at + versionTag.size()));
}

// ---------------------------------------------------------------- locations

Fspath::Fspath backupRootOf(const Fspath::Fspath& replicaRoot, const char* invalidLocation) {
  // Read on each call, so the switch to "local" that setupBackups makes for the old "backups"
  // preference takes effect here. The caller supplies the error text because backups and the stash
  // word it differently.
  const std::string& where = backuplocation.get();
  if (where == "central") return backupDirectory();
  if (where == "local") return replicaRoot;
  throw Util::Fatal(invalidLocation);
}

constexpr const char* invalidOnBackup = "backuplocation preference should be set to 'central' or 'local'.";
constexpr const char* invalidOnStash = "backuplocation preference should be set to central or local.";

// Throws before the caller has moved anything, which is what allows the message to say that
// nothing was replaced. Adding an entry to a directory needs both write and search permission,
// hence W_OK with X_OK.
void checkWritable(const Fspath::Fspath& root, const Path::Path& dir, const Path::Path& forPath) {
  std::string full = Fspath::concatToString(root, dir);
  std::string why;
  if (Fileinfo::query(true, root, dir).kind != FileKind::DIRECTORY)
    why = "not a directory";
  else if (::access(full.c_str(), W_OK | X_OK) == 0)
    return;
  else
    why = std::strerror(errno);
  throw Util::Transient(Util::format(
      "Cannot keep a backup of %s: the backup location %s cannot be written (%s).\n"
      "Nothing was replaced. Give the directory write permission, or choose another place with the "
      "backuplocation or backupdir preference.",
      Path::toString(forPath).c_str(), full.c_str(), why.c_str()));
}

// Creates the missing directories on the way to name, outermost first, with the
// properties of the backup root itself; then checks that the last one can be written.
void makeParentDirs(const Fspath::Fspath& root, const Path::Path& name, const Path::Path& forPath) {
  Path::Path parent = Path::parent(name);
  // An object at the top of the replica has an empty parent when the prefix has no directory part.
  // Nothing is created then, and the root itself is checked below.
  if (!Path::isEmpty(parent)) {
    Props::Props props = Fileinfo::query(true, root, Path::empty()).props;
    Path::Path walked = Path::empty();
    for (const Name::Name& n : Path::components(parent)) {
      // walked grows by one component per turn, so for "a/b/old" it is "a", "a/b", then "a/b/old".
      // Each parent therefore exists before its child is created.
      walked = Path::child(walked, n);
      Fileinfo::Fileinfo info = Fileinfo::query(false, root, walked);
      if (info.kind == FileKind::ABSENT) Os::createDirectory(root, walked, props);
    }
  }
  checkWritable(root, parent, forPath);
}

// Moves source onto target, replacing whatever is there (rename alone refuses to put
// something over a directory or a directory over a file).
void moveReplacing(const Fspath::Fspath& root, const Path::Path& source, const Fspath::Fspath& targetRoot,
                   const Path::Path& target) {
  // The target is deleted beforehand just when a directory is involved on either side. Between two
  // non-directories the old target stays until the rename replaces it, so a refused rename does
  // not cost the older version.
  FileKind targetKind = Fileinfo::query(false, targetRoot, target).kind;
  if (targetKind != FileKind::ABSENT &&
      (targetKind == FileKind::DIRECTORY || Fileinfo::query(false, root, source).kind == FileKind::DIRECTORY))
    Os::deleteRecursively(targetRoot, target);
  Os::renamePath(root, source, targetRoot, target);
}

// Copies a file, a link or a whole tree to toRoot+to (which must not exist).
void copyTree(const Fspath::Fspath& fromRoot, const Path::Path& from, const Fspath::Fspath& toRoot,
              const Path::Path& to) {
  // Recurses through directories and recreates links as links instead of copying what they point
  // to. An absent source copies nothing and is not an error here.
  Fileinfo::Fileinfo info = Fileinfo::query(true, fromRoot, from);
  switch (info.kind) {
    case FileKind::SYMLINK: Os::writeSymlink(toRoot, to, Os::readSymlink(fromRoot, from)); return;
    case FileKind::FILE:
      Copy::copyLocal(fromRoot, from, toRoot, to, to, Copy::Copy{}, info.props,
                      Osx::resourceLength(info.osxInfo.resource), std::nullopt);
      return;
    case FileKind::DIRECTORY: {
      // Written with full permissions first, so that a read-only directory can be filled.
      Os::createDirectory(toRoot, to, Props::defaultDir());
      for (const Name::Name& n : Os::listChildren(fromRoot, from))
        copyTree(fromRoot, Path::child(from, n), toRoot, Path::child(to, n));
      // Must come after the children are written: the real properties may take away the write
      // permission that filling the directory needs.
      Fileinfo::applyProps(toRoot, to, Fileinfo::Set{Props::defaultDir()}, info.props);
      return;
    }
    case FileKind::ABSENT: return;
  }
}

// Makes toRoot+to a copy of fromRoot+from, built under a temporary name so that a
// failed copy never takes the place of an older version.
void copyInto(const Fspath::Fspath& fromRoot, const Path::Path& from, const Fspath::Fspath& toRoot,
              const Path::Path& to) {
  // The temporary path lies under toRoot like the target, so the last step is a rename within one
  // root even when the source is on another file system.
  Path::Path temp = Os::makeTempPath(toRoot, to, Update::tempNameTag(toRoot));
  try {
    copyTree(fromRoot, from, toRoot, temp);
    moveReplacing(toRoot, temp, toRoot, to);
  } catch (const Util::Transient&) {
    // Errors during this clean-up are ignored so that the caller sees the copy failure and not a
    // secondary one.
    Util::ignoreTransientErrors([&] { Os::deleteRecursively(toRoot, temp); });
    throw;
  }
}

// Frees the name of version n and returns it, shifting older versions up from the oldest end. With
// "maxbackups" 2 and versions 1 and 2 present, the call for 1 asks for 2; that call returns its
// name without moving anything because 2 is the limit, and version 1 then replaces version 2. The
// recursion also stops at the first unused number, so versions after a gap stay where they are.
Path::Path rotateBackups(const Fspath::Fspath& root, const Path::Path& rootPath, int n) {
  Path::Path name = backupName(rootPath, n);
  // At the limit the name is returned while still occupied, so callers must store with
  // moveReplacing, directly or through copyInto. A limit of 1 or less makes version 1 itself the
  // one that is replaced.
  if (Os::exists(root, name) && n < maxbackups.get()) {
    Path::Path next = rotateBackups(root, rootPath, n + 1);
    moveReplacing(root, name, root, next);
  }
  return name;
}

// Files are compared by content and links by their target text. Other kinds are fatal, so callers
// must settle the kind first.
Fingerprint::Fingerprint digest(const Fspath::Fspath& root, const Path::Path& path, FileKind kind) {
  if (kind == FileKind::FILE) return Fingerprint::ofFile(root, path);
  if (kind == FileKind::SYMLINK) return Fingerprint::ofString(Os::readSymlink(root, path));
  throw Util::Fatal(Util::format("Trying to digest a directory or a file that doesn't exist :\n%s/%s",
                                 root.str().c_str(), Path::toString(path).c_str()));
}

// Where version 0 belongs, and whether the caller still has to write it. When copyNeeded is true,
// the old stash has already been moved away or deleted.
struct StashLocation {
  Fspath::Fspath root;
  Path::Path path;
  bool copyNeeded;
};

// Decides what happens to an existing stash before a new one is written. kind is the kind of
// fspath+path as the caller found it, and must be FILE or SYMLINK because it is passed to digest.
StashLocation prepareStash(const Fspath::Fspath& fspath, const Path::Path& path, FileKind kind) {
  Fspath::Fspath stashRoot = backupRootOf(fspath, invalidOnStash);
  Path::Path stashPath = stashName(path);
  makeParentDirs(stashRoot, stashPath, path);
  Fileinfo::Fileinfo existing = Fileinfo::query(true, stashRoot, stashPath);
  if (existing.kind == FileKind::ABSENT) return {stashRoot, stashPath, true};
  // The source may have vanished since the caller queried it. Stopping here keeps the old stash
  // instead of dropping it for a copy that cannot be made.
  if (Fileinfo::query(true, fspath, path).kind == FileKind::ABSENT) return {stashRoot, stashPath, false};
  // The kinds are compared first, so digest is not reached for a directory sitting at the stash
  // path, and a file is not confused with a link.
  if (existing.kind == kind && digest(stashRoot, stashPath, existing.kind) == digest(fspath, path, kind))
    return {stashRoot, stashPath, false};
  // For such a path each replaced version is already kept by removeAndBackupAsAppropriate, so the
  // old stash adds nothing.
  if (shouldBackup(path)) {
    Os::deleteRecursively(stashRoot, stashPath);
  } else {
    Util::debug("verbose", [&] {
      Util::printMessage("Creating a safety backup for (%s, %s)\n", Path::toString(path).c_str(),
                         stashRoot.str().c_str());
    });
    // Rotated in like a backup: removing version 1 outright would lose the backup
    // that a merge keeps there.
    moveReplacing(stashRoot, stashPath, stashRoot, rotateBackups(stashRoot, path, 1));
  }
  return {stashRoot, stashPath, true};
}

// Puts the patterns not yet present in front of the current ones. When both are there the
// preference is left untouched, which makes repeated set-up runs harmless.
void addIgnorePatterns(const std::string& pattern) {
  const auto& pref = Pred::preference(Globals::ignore);
  const Pred::PatternList& current = pref.get();
  Pred::PatternList updated;
  for (const std::string& p : {pattern, backupFileIgnorePattern})
    if (std::find(current.begin(), current.end(), p) == current.end()) updated.push_back(p);
  if (updated.empty()) return;
  // current refers to the preference's own list, so its entries are copied into updated before set
  // replaces it.
  updated.insert(updated.end(), current.begin(), current.end());
  pref.set(std::move(updated));
}

// Old-style "backups" needs no test here, because setupBackups has turned it into a "backup"
// pattern by the time it asks.
bool backupsInUse() {
  return !isEmpty(backup) || !isEmpty(backupcurrent);
}

}  // namespace

// ---------------------------------------------------------------- tests on paths

bool shouldBackup(const Path::Path& rootPath) {
  // The exception list wins: a path matching both "backup" and "backupnot" is not kept.
  const std::string& s = Path::toString(rootPath);
  return Pred::test(backup, s) && !Pred::test(backupnot, s);
}

bool shouldBackupCurrent(const Path::Path& path) {
  const std::string& s = Path::toString(path);
  return Pred::test(backupcurrent, s) && !Pred::test(backupcurrentnot, s);
}

Fspath::Fspath backupDirectory() {
  return Util::convertErrorsToTransient("backupDirectory()", [] {
    // The loop order is the precedence: the first variable that is set decides, and the
    // "backupdir" preference is consulted when neither is.
    for (const char* var : {"DUPLIABACKUPDIR", "DUPLIAMIRRORDIR"})
      if (std::optional<std::string> dir = Util::getenvOpt(var)) return Fspath::canonicalize(*dir);
    if (!backupdir.get().empty()) return Fspath::canonicalize(backupdir.get());
    return Os::fileInProgramDir("backup");
  });
}

// ---------------------------------------------------------------- names

std::string versionText(int n) { return Util::format("%03d", n); }

// With prefix ".bak.$VERSION." and an empty suffix, version 1 of "a/b.txt" is "a/.bak.001.b.txt";
// with "old/.bak.$VERSION." it is "a/old/.bak.001.b.txt". The tag is filled in the final name
// alone, so all versions of a path share one directory and checking it for version 1 covers the
// others.
Path::Path backupName(const Path::Path& rootPath, int n) {
  std::string prefix = prefixName();
  const std::string& suffix = backupsuffix.get();
  checkTags(prefix, suffix);
  std::string version = versionText(n);
  Path::Path named =
      Path::appendToFinalName(Path::prependToFinalName(rootPath, fillTag(prefix, version)), fillTag(suffix, version));
  std::optional<Path::Path> dir = prefixDir();
  if (!dir) return named;
  return Path::child(Path::concat(Path::parent(rootPath), *dir), *Path::lastComponent(named));
}

Path::Path stashName(const Path::Path& path) {
  // In the central directory the plain path is free to hold version 0. In the replica that path is
  // the live object itself, so the stash needs a backup name, such as ".bak.000.b.txt" for
  // "b.txt".
  return backuplocation.get() == "central" ? path : backupName(path, 0);
}

std::string backupIgnorePattern() {
  // Whole components only: a user's file that merely ends like a backup name is kept.
  if (std::optional<Path::Path> dir = prefixDir()) return "Regex (.*/)?" + quoteRx(Path::toString(*dir));
  const std::string group = "[0-9]+";
  return "Regex (.*/)?" + versionedRx(prefixName(), group) + "[^/]*" + versionedRx(backupsuffix.get(), group);
}

// ---------------------------------------------------------------- set-up

void setupBackups() {
  // The translation has to come first, since the location checks and backupsInUse below read the
  // preferences it sets.
  if (backups.get()) {
    if (!isEmpty(backup) || !isEmpty(backupnot))
      throw Util::Fatal("Both old 'backups' preference and new 'backup' preference are set!");
    trace([] { Util::printMessage("backups preference set: translated into backup and backuplocation\n"); });
    Pred::preference(backup).set(Pred::PatternList{"Name *"});
    backuplocation.set("local");
    // Translated once: a second root of this host must not see both forms set.
    backups.set(false);
  }
  std::string prefix = prefixName();
  std::optional<Path::Path> dir = prefixDir();
  const std::string shownGroup = "([0-9]+)";
  trace([&] {
    Util::printMessage("Regular Expressions for backups updated:\n ");
    Util::printMessage("dir_rx: %s\n prefix_rx: %s\n suffix_rx: %s\n",
                       dir ? (quoteRx(Path::toString(*dir)) + "/").c_str() : "MISSING",
                       versionedRx(prefix, shownGroup).c_str(), versionedRx(backupsuffix.get(), shownGroup).c_str());
  });
  // Checked before the ignore pattern is built: without a tag the pattern would have no version
  // digits and could match ordinary files.
  checkTags(prefix, backupsuffix.get());
  std::string pattern = backupIgnorePattern();
  trace([&] { Util::printMessage("New pattern being added to ignore preferences: %s\n", pattern.c_str()); });
  addIgnorePatterns(pattern);
  trace([] { Util::printMessage("Prefix and Suffix for backup filenames have been updated.\n"); });
  // Tested before the central branch, so that a misspelt location stops here and not at the first
  // backup.
  if (backuplocation.get() != "central" && backuplocation.get() != "local")
    throw Util::Fatal(invalidOnBackup);
  if (backuplocation.get() == "central") {
    Fspath::Fspath dirPath = backupDirectory();
    std::string full = dirPath.str();
    Util::convertErrorsToFatal("creating the backup directory " + full, [&] {
      if (Fileinfo::query(true, dirPath, Path::empty()).kind == FileKind::ABSENT)
        Os::createDirectory(dirPath, Path::empty(), Props::defaultDir());
    });
    // An unwritable directory matters when some pattern asks for backups or stashes; otherwise the
    // run may go on. checkWritable tests again at the time of each backup.
    if (backupsInUse() && ::access(full.c_str(), W_OK | X_OK) != 0)
      throw Util::Fatal(Util::format(
          "The backup directory %s cannot be written (%s).\nGive it write permission, or choose another "
          "directory with the backupdir preference or the DUPLIABACKUPDIR environment variable.",
          full.c_str(), std::strerror(errno)));
  }
}

Lwt::Promise<void> initBackups(const Common::Root& root) {
  if (!declared) throw std::logic_error("Stasher: initBackups is not declared");
  return initBackupsCmd(Common::commandRoot(root), std::monostate{});
}

// ---------------------------------------------------------------- backups

void checkBackupLocation(const Fspath::Fspath& rootFspath, const Path::Path& rootPath) {
  // Goes through the same directory creation and check as a real backup, with the same operation
  // name for errors, but rotates nothing. The name of version 1 stands for all versions because
  // they share a directory.
  Util::convertErrorsToTransient("removeAndBackupAsAppropriate", [&] {
    makeParentDirs(backupRootOf(rootFspath, invalidOnBackup), backupName(rootPath, 1), rootPath);
  });
}

// fspath+path is where the object is now, while rootFspath+rootPath is its place in the replica.
// The two differ when a caller has moved the object aside; the patterns and the backup name go by
// the replica path, and the removal by the present one.
void removeAndBackupAsAppropriate(const Fspath::Fspath& fspath, const Path::Path& path,
                                  const Fspath::Fspath& rootFspath, const Path::Path& rootPath) {
  Util::convertErrorsToTransient("removeAndBackupAsAppropriate", [&] {
    trace([&] {
      Util::printMessage("removeAndBackupAsAppropriate: (%s,%s), for real path (%s,%s)\n", fspath.str().c_str(),
                         path.str().c_str(), rootFspath.str().c_str(), rootPath.str().c_str());
    });
    if (!Os::exists(fspath, path)) {
      trace([&] {
        Util::printMessage("File %s in %s does not exist, no need to back up\n", path.str().c_str(),
                           fspath.str().c_str());
      });
      return;
    }
    if (!shouldBackup(rootPath)) {
      trace([&] {
        Util::printMessage("File %s in %s will not be backed up.\n", path.str().c_str(), fspath.str().c_str());
      });
      Os::deleteRecursively(fspath, path);
      return;
    }
    Fspath::Fspath root = backupRootOf(rootFspath, invalidOnBackup);
    // The location is made and checked before any older version moves.
    makeParentDirs(root, backupName(rootPath, 1), rootPath);
    // From here on older versions have shifted. If the store below fails, the object is still at
    // fspath+path, and version 1 may be missing until the next backup.
    Path::Path name = rotateBackups(root, rootPath, 1);
    trace([&] {
      Util::printMessage("Backing up [%s] in [%s] to [%s] in [%s]\n", rootPath.str().c_str(),
                         rootFspath.str().c_str(), name.str().c_str(), root.str().c_str());
    });
    try {
      moveReplacing(fspath, path, root, name);
      return;
    } catch (const Util::Transient& e) {
      // A failed move is not yet an error, because the copy below can still succeed, for example
      // across file systems. Errors other than Util::Transient are not caught and skip the copy.
      trace([&] { Util::printMessage("Move failed (%s); copying instead\n", e.text().c_str()); });
    }
    copyInto(fspath, path, root, name);
    // Reached after copyInto has put the complete copy in place. If the copy throws, this line is
    // skipped and the object survives.
    Os::deleteRecursively(fspath, path);
  });
}

void keepCopyAsBackup(const Fspath::Fspath& rootFspath, const Path::Path& rootPath) {
  Util::convertErrorsToTransient("keepCopyAsBackup", [&] {
    if (!Os::exists(rootFspath, rootPath)) return;
    Fspath::Fspath root = backupRootOf(rootFspath, invalidOnBackup);
    // Same order as in removeAndBackupAsAppropriate: the location is proved writable before
    // rotation disturbs the older versions.
    makeParentDirs(root, backupName(rootPath, 1), rootPath);
    Path::Path name = rotateBackups(root, rootPath, 1);
    trace([&] {
      Util::printMessage("Keeping a copy of [%s] in [%s] as [%s] in [%s]\n", rootPath.str().c_str(),
                         rootFspath.str().c_str(), name.str().c_str(), root.str().c_str());
    });
    // A copy even where a move would work, since the object has to stay in the replica.
    copyInto(rootFspath, rootPath, root, name);
  });
}

Lwt::Promise<void> keepCopyAsBackup(const Common::Root& root, const Path::Path& rootPath) {
  if (!declared) throw std::logic_error("Stasher: keepCopyAsBackup is not declared");
  return keepCopyAsBackupCmd(Common::commandRoot(root), rootPath);
}

// ---------------------------------------------------------------- the stash

void stashCurrentVersion(bool recursive, const Fspath::Fspath& fspath, const Path::Path& path) {
  // The test is repeated at each level of the recursion, so a subdirectory that does not match
  // "backupcurrent" is not entered, even if paths below it would match.
  if (!shouldBackupCurrent(path)) return;
  Util::convertErrorsToTransient("stashCurrentVersion", [&] {
    trace([&] {
      Util::printMessage("stashCurrentVersion of %s in %s\n", path.str().c_str(), fspath.str().c_str());
    });
    Fileinfo::Fileinfo info = Fileinfo::query(true, fspath, path);
    switch (info.kind) {
      case FileKind::ABSENT: return;
      case FileKind::DIRECTORY:
        if (!recursive) {
          trace([] { Util::printMessage("The file is a directory but no recursive stashing\n"); });
          return;
        }
        trace([] { Util::printMessage("Stashing recursively because file is a directory\n"); });
        for (const Name::Name& n : Os::listChildren(fspath, path)) {
          Path::Path child = Path::child(path, n);
          // Ignored children are skipped. With "local" backups this keeps the backup files
          // themselves, covered by the pattern from setupBackups, from being stashed in turn.
          if (!Globals::shouldIgnore(child)) stashCurrentVersion(true, fspath, child);
        }
        return;
      case FileKind::FILE:
      case FileKind::SYMLINK: {
        StashLocation stash = prepareStash(fspath, path, info.kind);
        if (!stash.copyNeeded) {
          trace([] { Util::printMessage("Stashing was not required, contents were equal.\n"); });
          return;
        }
        // Goes through a temporary name, so an interrupted copy does not leave a partial file that
        // would later pass for version 0.
        copyInto(fspath, path, stash.root, stash.path);
        trace([&] {
          Util::printMessage("%s has been stashed to %s/%s\n", path.str().c_str(), stash.root.str().c_str(),
                             stash.path.str().c_str());
        });
        return;
      }
    }
  });
}

std::optional<Fspath::Fspath> getRecentVersion(const Fspath::Fspath& fspath, const Path::Path& path,
                                               const Fingerprint::FullFingerprint& expected) {
  // Looks from the newest version to the oldest and returns the full path of the first match. With
  // "maxbackups" 2 it tries versions 0, 1 and 2.
  return Util::convertErrorsToTransient("getRecentVersion", [&]() -> std::optional<Fspath::Fspath> {
    trace([&] { Util::printMessage("getRecentVersion of %s in %s\n", path.str().c_str(), fspath.str().c_str()); });
    Fspath::Fspath root = backupRootOf(fspath, invalidOnStash);
    // "maxbackups" below 1 still keeps version 1.
    int last = std::max(1, maxbackups.get());
    for (int n = 0; n <= last; ++n) {
      Path::Path candidate = n == 0 ? stashName(path) : backupName(path, n);
      Fileinfo::Fileinfo info = Fileinfo::query(false, root, candidate);
      // Missing versions, links and directories are passed over without ending the search, so a
      // gap in the numbering does not hide older versions.
      if (info.kind != FileKind::FILE) continue;
      if (Os::fingerprintFile(root, candidate, info) == expected) {
        trace([&] {
          Util::printMessage("recent version %s found in %s\n", candidate.str().c_str(), root.str().c_str());
        });
        return Fspath::concat(root, candidate);
      }
    }
    trace([&] {
      Util::printMessage("No recent version was available for %s on this root.\n",
                         Fspath::concatToString(fspath, path).c_str());
    });
    return std::nullopt;
  });
}

// ---------------------------------------------------------------- module set-up

void init() {
  backuplocation = Prefs::createString(
      "backuplocation", "central", "where backups are stored ('local' or 'central')",
      "With 'central', backups are kept in the backup directory (see backupdir), at the same relative "
      "path as in the replica. With 'local', they are kept in the replica, next to the file they keep.");
  backup = Pred::create("backup",
                        "Paths that match one of these patterns keep a backup of every version that a "
                        "synchronization replaces or deletes.");
  Prefs::addAlias(Pred::preference(backup), "mirror");
  backupnot = Pred::create("backupnot", "Paths that match one of these patterns are not backed up, even when they "
                                        "match a backup pattern.");
  Prefs::addAlias(Pred::preference(backupnot), "mirrornot");
  backupprefix = Prefs::createString(
      "backupprefix", ".bak.$VERSION.", "prefix for the names of backup files",
      "Put in front of the name of a backup file; $VERSION is replaced by the version number (001 is the "
      "newest). A directory part ('old/.bak.$VERSION.') keeps the backups in that directory next to the file.");
  backupsuffix = Prefs::createString("backupsuffix", "", "a suffix to be added to names of backup files",
                                     "Added after the name of a backup file; $VERSION is replaced as in "
                                     "backupprefix. Exactly one of the two must contain $VERSION.");
  backups = Prefs::createBool("backups", false, "keep backup copies of all files (see also 'backup')",
                              "Old form of 'backup = Name *' with 'backuplocation = local'.");
  maxbackups = Prefs::createInt("maxbackups", 2, "number of backed up versions of a file",
                                "How many older versions of each backed-up path are kept (at least one).");
  Prefs::addAlias(maxbackups, "mirrorversions");
  Prefs::addAlias(maxbackups, "backupversions");
  backupdir = Prefs::createString("backupdir", "", "Directory for storing centralized backups",
                                  "The directory of 'central' backups; the environment variable DUPLIABACKUPDIR "
                                  "takes precedence. Default: the directory 'backup' in the program's directory.");
  backupcurrent = Pred::create("backupcurrent",
                               "Paths that match one of these patterns keep a copy of their last synchronized "
                               "version, the common ancestor an external merge needs.");
  backupcurrentnot = Pred::create("backupcurrentnot", "Exceptions to backupcurrent.");
  // A repeated call creates the preferences again but must not declare the same command names a
  // second time.
  if (declared) return;
  declared = true;
  initBackupsCmd = Remote::declareRootCmd<std::monostate, void>("initBackups", [](Remote::Fspath, std::monostate) {
    return Lwt::apply([] {
      setupBackups();
      return Lwt::return_();
    });
  });
  // The root arrives as the text form used between hosts and is turned into a local path on the
  // receiving side. The call then resolves to the overload that does the work on this host, not to
  // the one that sends the command.
  keepCopyAsBackupCmd =
      Remote::declareRootCmd<Path::Path, void>("keepCopyAsBackup", [](Remote::Fspath root, Path::Path rootPath) {
        return Lwt::apply([&] {
          keepCopyAsBackup(Fspath::localString2fspath(root), rootPath);
          return Lwt::return_();
        });
      });
}

}  // namespace Stasher
