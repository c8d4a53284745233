// Stasher: what happens to the objects of a replica that propagation deletes or
// replaces (numbered backups), and to the version the archive records for a path (the
// stash, version 0, kept as the common ancestor of a later external merge).
//
// Contract:
// - removeAndBackupAsAppropriate removes the object at fspath+path (a file, a link or a
//   whole tree; nothing when there is none). When shouldBackup(rootPath), the object is
//   first kept as version 1 of rootPath, older versions shifting up to "maxbackups"
//   (the oldest is replaced). A move that the system refuses (another file system, a
//   directory over a directory) falls back to a copy of the whole tree, after which the
//   object is removed; the object is never removed before its copy is complete.
// - Before anything is moved or removed, the directory that will hold the backup is
//   created and checked for writing: a location that cannot be written is a
//   Util::Transient error and the object stays where it is.
// - Backups live in the replica itself ("local") or in backupDirectory() at the same
//   relative path ("central"). Names: the final name with prefix P(n) in front and
//   suffix S(n) after it, where the tag "$VERSION" is the version number in at least
//   three digits. A prefix with a directory part ("old/.bak.$VERSION.") puts the backup
//   into that directory next to the object, and the whole directory is ignored.
// - setupBackups validates the preferences (Util::Fatal for the configuration
//   errors), adds the ignore patterns that keep backups from being synchronized, and
//   creates and checks the central directory when one is used. It may run several
//   times on one host (once per root): what it adds is added once.
// - stashCurrentVersion copies the object as version 0 when shouldBackupCurrent(path),
//   unless the stash already holds the same contents; a different older stash is
//   dropped when the path has regular backups, and otherwise becomes version 1 (the
//   older versions shifting up) as a safety backup.
// - getRecentVersion finds a kept version (0 up to "maxbackups") with a given full
//   fingerprint.
// - System errors become Util::Transient errors for the operations
//   "removeAndBackupAsAppropriate", "keepCopyAsBackup", "stashCurrentVersion",
//   "getRecentVersion" and "backupDirectory()".
#pragma once

#include <optional>
#include <string>

#include "archive/Common.h"
#include "fs/Fingerprint.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "remote/Lwt.h"
#include "startup/Prefs.h"

namespace Stasher {

extern Prefs::Pref<std::string> backuplocation;  // "backuplocation"
extern Pred::Pred backup;                        // "backup", alias "mirror"
extern Pred::Pred backupnot;                     // "backupnot", alias "mirrornot"
extern Prefs::Pref<std::string> backupprefix;    // "backupprefix"
extern Prefs::Pref<std::string> backupsuffix;    // "backupsuffix"
extern Prefs::Pref<bool> backups;                // "backups"
extern Prefs::Pref<int> maxbackups;              // "maxbackups", aliases "mirrorversions", "backupversions"
extern Prefs::Pref<std::string> backupdir;       // "backupdir"
extern Pred::Pred backupcurrent;                 // "backupcurrent"
extern Pred::Pred backupcurrentnot;              // "backupcurrentnot"

// Registers the preferences and declares the root commands "initBackups" and
// "keepCopyAsBackup".
void init();

// Whether a replaced or deleted object at this replica path is kept.
bool shouldBackup(const Path::Path& rootPath);
// Whether the version the archive records for this path is kept as version 0.
bool shouldBackupCurrent(const Path::Path& path);

// $DUPLIABACKUPDIR, $DUPLIAMIRRORDIR, "backupdir" (each made canonical), or "backup"
// in the program's directory.
Fspath::Fspath backupDirectory();

// "000", "001", ..., "012", "1234".
std::string versionText(int n);
// The name of version n of a replica path (n >= 1; version 0 is stashName).
Path::Path backupName(const Path::Path& rootPath, int n);
// Where the stash of a path lives below its backup root.
Path::Path stashName(const Path::Path& path);
// The pattern that covers every backup name of the current preferences.
std::string backupIgnorePattern();

// The body of "initBackups" on this host.
void setupBackups();
// Runs "initBackups" on the host of root.
Lwt::Promise<void> initBackups(const Common::Root& root);

void removeAndBackupAsAppropriate(const Fspath::Fspath& fspath, const Path::Path& path,
                                  const Fspath::Fspath& rootFspath, const Path::Path& rootPath);

// Fails (Util::Transient) unless a backup of rootPath of the replica rooted at
// rootFspath could be written now; creates the directories it would go into. Callers
// that move the object aside before keeping it check here first.
void checkBackupLocation(const Fspath::Fspath& rootFspath, const Path::Path& rootPath);

// Keeps a copy of the object at rootFspath+rootPath as its newest backup (rotating the
// older ones), whatever shouldBackup says; the object stays. For replacements the
// user did not ask to back up but that must not lose a version (merge results).
void keepCopyAsBackup(const Fspath::Fspath& rootFspath, const Path::Path& rootPath);
// The same on the host of root, for rootPath of that replica.
Lwt::Promise<void> keepCopyAsBackup(const Common::Root& root, const Path::Path& rootPath);

void stashCurrentVersion(bool recursive, const Fspath::Fspath& fspath, const Path::Path& path);

std::optional<Fspath::Fspath> getRecentVersion(const Fspath::Fspath& fspath, const Path::Path& path,
                                               const Fingerprint::FullFingerprint& expected);

}  // namespace Stasher
