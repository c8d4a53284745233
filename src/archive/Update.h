// Update: the archive of each replica on its host (names, files, in-memory tables,
// locks, the two-phase commit and per-item transactions) and update detection, which
// compares each replica with its archive.
//
// Contract:
// - Archive files live in the program directory, named by a digest of this root's
//   name and of both roots' names, so that every pair of roots has its own archives
//   and both hosts compute the same names. Unreadable formats and foreign root lines
//   are warnings that make the archive count as absent; a damaged body is Util::Fatal.
//   Nothing here ever changes an archive file except loading's crash recovery and the
//   commit, and the commit leaves either both old or both new archives usable.
// - Each host keeps the archive of the roots it holds in memory from loading to
//   commit. Detection refreshes it where a double check proved a file unchanged;
//   transactions change it only when their item soft-commits.
// - buildUpdate never raises Util::Transient: such an error is the path's ScanError.
//   A scan reads file contents only for files whose stamp, time or size changed (with
//   fast checking on) and never changes a replica (except removing this pair's own
//   leftover temporary files while listing).
// - The in-memory archive is a persistent tree: a refresh or a pending change costs
//   O(depth x log(width)) allocations, an unchanged scan allocates no archive nodes.
// - Client operations run both roots' halves at once through the root commands
//   declared by init(); for a local root they run in this process without encoding.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "fs/Fileinfo.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "remote/Lwt.h"
#include "startup/Prefs.h"

namespace Update {

using Common::Archive;
using Common::UpdateItem;

// ---------------------------------------------------------------- preferences

extern Prefs::Pref<std::string> fastcheck;                // "fastcheck"
extern Pred::Pred immutable;                              // "immutable"
extern Pred::Pred immutablenot;                           // "immutablenot"
extern Prefs::Pref<bool> someHostIsRunningWindows;        // hidden
extern Prefs::Pref<bool> allHostsAreRunningWindows;       // hidden
extern Prefs::Pref<std::string> rootsName;                // hidden "rootsName"
extern Prefs::Pref<Prefs::StringList> rootalias;          // "rootalias"
extern Prefs::Pref<bool> showarchive;                     // "showarchive", alias "showArchiveName"
extern Prefs::Pref<bool> dumparchives;                    // hidden "dumparchives"
extern Prefs::Pref<bool> ignorelocks;                     // "ignorelocks"
extern Prefs::Pref<bool> fsyncPref;                       // "fsync"

// Registers the preferences and the root commands.
void init();

// ---------------------------------------------------------------- archive names and files

inline constexpr int archiveFormat = 22;
// "Duplia archive format 22"
std::string formatHeader();

enum class ArchiveKind : std::int32_t { MainFile = 0, NewFile = 1, ScratchFile = 2, LockFile = 3 };
constexpr auto marshalValues(ArchiveKind) {
  return std::array{ArchiveKind::MainFile, ArchiveKind::NewFile, ArchiveKind::ScratchFile, ArchiveKind::LockFile};
}
// "ar", "tm", "sc", "lk".
const char* kindPrefix(ArchiveKind kind);

// The text after the first matching "rootalias" rule (the most recently given first);
// Util::Fatal "rootalias %s should be two strings separated by ' -> '" for a bad rule.
std::string aliasRootName(const std::string& name);
// "//" + local host name + "/" + fspath text, aliased.
std::string thisRootName(const Fspath::Fspath& fspath);
// The same without the debug line of an alias (a name computed ahead of its use).
std::string thisRootNameQuietly(const Fspath::Fspath& fspath);
// Sets "rootsName" from the installed roots (client, once the roots are installed).
void setRootsName();
// The same text for a given list of roots.
std::string rootsNameOf(const std::vector<Common::Root>& roots);
// MD5 of thisRootName;rootsName;22 in hexadecimal: 32 digits, 6 on a Windows host.
std::string archiveHash(const Fspath::Fspath& fspath);
// The tag of the temporary names made in the root (Os::makeTempPath): its archive hash,
// so that every root of a pair has its own, and the next run on the same pair
// recognises the leftovers of this one.
std::string tempNameTag(const Fspath::Fspath& root);
std::string archiveFileName(const Fspath::Fspath& fspath, ArchiveKind kind);
// Where that file lives: the program directory.
Fspath::Fspath archivePath(const Fspath::Fspath& fspath, ArchiveKind kind);

struct ArchiveContents {
  Archive archive;
  int checksum;
  std::string magic;
};
// None when the file is missing or is of another format or root pair (with a warning).
std::optional<ArchiveContents> readArchiveFile(const Fspath::Fspath& file, const std::string& thisRoot);
void writeArchiveFile(const Fspath::Fspath& file, const std::string& thisRoot, const ArchiveContents& contents);

// ---------------------------------------------------------------- in-memory tables (host side)

// The loaded archive of a root held by this host; a missing one is std::logic_error.
Archive getArchive(const std::string& thisRoot);
void setArchive(const std::string& thisRoot, Archive archive);
bool hasArchive(const std::string& thisRoot);
// Whether a scan refreshed the root's archive (new stamps of files whose contents did not
// change) since it was last loaded or committed.
void noteRefreshed(const std::string& thisRoot);
bool wasRefreshed(const std::string& thisRoot);
// Registers the change that soft commit of transaction id runs for this root; a later
// registration under the same key replaces the earlier one.
void addPending(const std::string& thisRoot, int id, std::function<void()> change);
bool hasPending(const std::string& thisRoot, int id);
// Forgets every loaded archive, cached file information and pending change (tests,
// and a fresh start of the process state).
void resetTables();

// ---------------------------------------------------------------- host-side operations

// (checksum, magic) of the archive now in memory; (0, "") when the optimistic load
// found the archive in memory still current or nothing on disk; none when an
// optimistic load found a new or locked archive or the file changed while read.
std::optional<std::pair<int, std::string>> loadArchiveLocal(const Fspath::Fspath& fspath, bool optimistic);
// loadArchiveLocal on two roots of this host, their archives decoded side by side;
// results, tables, warnings and errors are those of one load after the other.
std::pair<std::optional<std::pair<int, std::string>>, std::optional<std::pair<int, std::string>>>
loadArchiveLocalPair(const Fspath::Fspath& first, const Fspath::Fspath& second, bool optimistic);
// Writes the readable dump of the root's archive to duplia.dump in the home directory.
void dumpArchiveLocal(const Fspath::Fspath& fspath);
std::optional<std::string> lockArchiveLocal(const Fspath::Fspath& fspath);
void unlockArchiveLocal(const Fspath::Fspath& fspath);
std::pair<bool, bool> archivesExistLocal(const Fspath::Fspath& fspath);
std::tuple<std::string, std::string, bool> archiveNameLocal(const Fspath::Fspath& fspath);
int prepareCommitLocal(const Fspath::Fspath& fspath, const std::string& magic);
void commitArchiveLocal(const Fspath::Fspath& fspath);
void postCommitArchiveLocal(const Fspath::Fspath& fspath);
void removeArchiveLocal(const Fspath::Fspath& fspath, ArchiveKind kind);
void softCommitLocal(const Fspath::Fspath& fspath, int id);
void rollBackLocal(const Fspath::Fspath& fspath, int id);

// The readable text of an archive as the dump file holds it (after its two header lines).
std::string describeArchive(const Archive& archive);

// ---------------------------------------------------------------- client operations

Lwt::Promise<bool> loadArchives(bool optimistic);
Lwt::Promise<void> lockArchives();
Lwt::Promise<void> unlockArchives();
Lwt::Promise<void> archiveCrashRecovery();
// Commits both archives; runs the event loop until done.
void commitUpdates();
// Whether some root's archive was refreshed by its scan: a run with nothing to propagate
// commits such archives, or the next scan reads those files again.
bool archivesRefreshed();
// Runs f(id) for a fresh id; soft-commits on success, rolls back on a Transient error.
Lwt::Promise<void> transaction(std::function<Lwt::Promise<void>(int)> f);
Lwt::Promise<void> softCommit(int id);
Lwt::Promise<void> rollBack(int id);

bool archivesLocked();
// False after crash recovery found no archive on any host.
bool archivesFound();

// ---------------------------------------------------------------- update detection

bool useFastChecking();

struct BuildResult {
  std::optional<Archive> refreshed;  // none: the archive stays as it was
  UpdateItem item;
};
BuildResult buildUpdate(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck);

// Scans the given paths of the replica against the root's in-memory archive and
// stores the refreshed archive; items in the order of the paths.
std::vector<UpdateItem> findLocal(const Fspath::Fspath& fspath, const std::vector<Path::Path>& paths);
// findLocal on two replicas of this host at once, the second on a thread of its own;
// the results, the archives and the copy hints are those of findLocal on the first,
// then on the second. Called on the loop's thread, with no debug output or timers on:
// the second scan writes no message.
std::pair<std::vector<UpdateItem>, std::vector<UpdateItem>> findLocalPair(const Fspath::Fspath& first,
                                                                          const Fspath::Fspath& second,
                                                                          const std::vector<Path::Path>& paths);

// Both roots' items per path, first root first in the user's order; loads the archives
// (with crash recovery when needed) first. Runs the event loop until done.
std::vector<std::pair<UpdateItem, UpdateItem>> findUpdates(const std::vector<Path::Path>& paths);

// The path spelled as the archive spells it, and the archive found at its end.
std::pair<Path::Path, Archive> translatePathInArchive(const Archive& root, const Path::Path& path);
Path::Path translatePathLocal(const Fspath::Fspath& fspath, const Path::Path& path);
// "translatePath" on the host of the root.
Lwt::Promise<Path::Path> translatePath(const Common::Root& root, const Path::Path& path);

// How many files update detection has fingerprinted in this process, and how many of
// those digests it handed to worker threads while looking ahead.
long fingerprintCount();
long handedOverCount();

// ---------------------------------------------------------------- digests taken while connecting

// While the connection to the other host starts, this host has nothing to do, and its
// scan will then read every large file changed since the last run before reconciling.
// A warm-up reads them meanwhile, on a thread of its own: it walks the local replica
// (the `path` restriction only, through directory descriptors, never following a link,
// writing nothing) and digests each regular file of at least warmupLargeFile bytes
// whose change or modification time is not older than the oldest archive file of this
// root in the program directory (every one when there is none). A digest is kept only
// when the file's status is exactly the same before and after the read, and the
// change it shows came at least a moment before the read began (a change within the
// same tick of the clock could not show); the scan of that root stops the walk, takes
// the digests on the loop's thread and notes them (Os::noteReadDigest), so that
// fingerprinting trusts a digest only while the file's information is still exactly
// what was noted. A file being read when the scan starts is finished when the scan
// will need its digest and dropped between two blocks otherwise. What the scan did
// not use is forgotten when it ends. Errors are dropped: the scan meets and reports
// its own. Nothing else a run does changes with it.
extern Prefs::Pref<bool> digestwhileconnecting;  // hidden "digestwhileconnecting", default true
// Below this a file costs the scan under two milliseconds, and the scan's look-ahead
// already reads such files on the workers; above it, one file can be most of the wait.
inline constexpr long long warmupLargeFile = 1 << 20;
// Starts the warm-up of the local root (its canonical path), unless the preference is
// off or one was started already; on the loop's thread, with the preferences loaded.
void startWarmup(const Fspath::Fspath& root, const std::vector<Path::Path>& paths);

struct WarmupStats {
  bool started = false;
  long digested = 0;  // digests the walk kept
  long noted = 0;     // of those, noted for the scan (still unchanged when it started)
  long used = 0;      // of those, used by the scan in place of reading the file
  long long bytes = 0;  // bytes read, including files dropped midway
};
WarmupStats warmupStats();
// Test seams. waitForWarmup waits until the walk ends by itself (stopping nothing).
// The hook runs on the warm-up's thread after each block read, with the number of
// blocks read of the file; warmupStopRequested tells it whether the scan has told the
// walk how to end (finish that file or drop it). forgetWarmup ends and forgets a
// warm-up without handing anything over.
void waitForWarmup();
void setWarmupBlockHook(std::function<void(long)> hook);
bool warmupStopRequested();
void forgetWarmup();

}  // namespace Update
