// Files: the changes propagation makes to a replica (deleting, setting properties,
// creating directories and links, copying whole subtrees, moving a finished copy into
// place), each together with the matching change of the archives, and the commit log
// that guards a rename done in two steps.
//
// Contract:
// - Every new version is built under a temporary name next to its target, checked
//   (the target unchanged since the scan, the source unchanged by the copy, the copy
//   fingerprinted again) and only then renamed into place; on any failure the
//   temporary copy is removed and the archives are left as they were.
// - Replacing a file or link by a file or link on a Unix host is one atomic rename. Any
//   other replacement moves the old version aside first, announced by the commit log
//   "DANGER.README" in the home directory, which exists exactly while the two moves are
//   under way; failures between them are Util::Fatal and leave the log as evidence.
// - checkCommitLogs fails with Util::Fatal while a commit log exists on any host of the
//   run; the program never removes a log it did not write in the same rename.
// - Objects that are replaced or deleted in a replica go to Stasher; temporary copies
//   are removed directly.
// - The steps that touch a replica run on its host as root commands (declared by
//   init); the archive changes go through the archive-maintenance commands of
//   Update, inside the transaction of setTransactionRunner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "archive/Common.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "propagation/Copy.h"
#include "remote/Lwt.h"
#include "startup/Prefs.h"

namespace Files {

using Common::Root;
using Common::UpdateItem;

// ---------------------------------------------------------------- archive transactions

// Runs f(id) for a fresh transaction id; the archive changes registered under id take
// effect when f succeeds and are dropped when it fails with a Util::Transient error.
using TransactionRunner = std::function<Lwt::Promise<void>(std::function<Lwt::Promise<void>(int)>)>;
// The runner every operation below uses: Update::transaction (over the installed roots)
// unless another one is set; an empty runner sets that one back.
void setTransactionRunner(TransactionRunner runner);
// Runs f through that runner.
Lwt::Promise<void> runTransaction(std::function<Lwt::Promise<void>(int)> f);

// ---------------------------------------------------------------- target paths

struct TargetPaths {
  Fspath::Fspath workingDir;  // the directory that will hold the target, links followed
  Path::Path finalPath;       // the target's name in workingDir
  Path::Path tempPath;        // a fresh temporary name in workingDir
  Path::Path localPath;       // the target's path in the replica, spelled as on disk
  auto fields() { return std::tie(workingDir, finalPath, tempPath, localPath); }
  auto fields() const { return std::tie(workingDir, finalPath, tempPath, localPath); }
  friend bool operator==(const TargetPaths&, const TargetPaths&) = default;
};

// ---------------------------------------------------------------- commit log

inline constexpr const char* commitLogName = "DANGER.README";
// The commit log's full path on this host.
std::string commitLogFile();
// Creates the log exclusively (mode 0600); Util::Fatal "writing commit log" otherwise.
void writeCommitLog(const std::string& source, const std::string& target, const std::string& tempName);
void clearCommitLog();
// Util::Fatal when this host's commit log exists.
void processCommitLogLocal();

// ---------------------------------------------------------------- on the host of a replica

// With a working directory, removes workingDir+path (a temporary copy, never kept);
// without one, hands root+path to Stasher.
void deleteLocal(const Fspath::Fspath& root, const std::optional<Fspath::Fspath>& workingDir, const Path::Path& path);
// Moves workingDir+oldPath to workingDir+newPath, replacing what is there.
void renameLocal(const Fspath::Fspath& root, const Fspath::Fspath& workingDir, const Path::Path& oldPath,
                 const Path::Path& newPath);
// Util::Transient when the file at root+path no longer has the recorded contents.
void checkContentsChange(const Fspath::Fspath& root, const Path::Path& path, const Props::Props& props,
                         const Fingerprint::FullFingerprint& fingerprint, const Fileinfo::Stamp& stamp,
                         const Osx::ResourceStamp& resourceStamp);
TargetPaths setupTargetPaths(const Fspath::Fspath& root, const Path::Path& path);

// ---------------------------------------------------------------- propagation (client)

// uiTo / uiFrom: the update items update detection produced for those sides.
Lwt::Promise<void> deletePath(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo, UpdateItem uiTo);
Lwt::Promise<void> setProperties(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo,
                                 Props::Props newProps, Props::Props oldProps, UpdateItem uiFrom, UpdateItem uiTo);
// Creates workingDir+path on root's host; the properties read back from disk.
Lwt::Promise<Props::Props> makeDirectory(Root root, Fspath::Fspath workingDir, Path::Path path);
Lwt::Promise<void> renameIntoPlace(Root root, Path::Path archivePath, Fspath::Fspath workingDir, Path::Path tempPath,
                                   Path::Path finalPath, UpdateItem ui);
// Copies the object at pathFrom of rootFrom to pathTo of rootTo, archives included.
Lwt::Promise<void> copySubtree(Copy::TargetState targetState, Root rootFrom, Path::Path pathFrom, UpdateItem uiFrom,
                               Root rootTo, Path::Path pathTo, UpdateItem uiTo, Uutil::ItemId itemId);
// Checks every host of these roots (and this one) for a commit log.
Lwt::Promise<void> checkCommitLogs(std::vector<Root> roots);

// ---------------------------------------------------------------- external merge and diff
//
// - runMerge copies both versions (and the archived one, when Stasher kept it) next to
//   the local replica's file under ".dupliamerge*" names, runs the user's command through
//   /bin/sh, judges its outputs by a fixed table and installs the result in both
//   replicas and archives. Every failure is a Util::Transient error of the item;
//   neither replica's file changes before the result is accepted and both files are
//   found still as update detection saw them, and the version each replica had is
//   kept as its newest backup (Stasher) before it is replaced, whatever the backup
//   preferences say. The working files are removed afterwards unless
//   "keeptempfilesaftermerge" is set.
// - Placeholders and file names are put into command lines through quoteFileName,
//   so the shell reads each name as one word and expands nothing in it.
// - One of the two replicas may be on another host: the working files and the merge
//   program are on this host, next to the local replica's file; the other file
//   travels here and the result back. CURRENT1, NEW1 and so on keep naming replica 1
//   whichever host it is on. The archived version is looked for with the local
//   replica first, then with the other. diffFiles copies the other host's file next to
//   the local one for the time of the diff.

extern Prefs::Pref<std::string> diff;                  // "diff"
extern Prefs::Pref<bool> keeptempfilesaftermerge;      // "keeptempfilesaftermerge"

// Shows the outcome of an external merge (whether the command exited with status 0, a
// title, the report) and answers whether to go on.
using MergeDisplay = std::function<bool(bool exitedNormally, const std::string& title, const std::string& text)>;
using DiffDisplay = std::function<void(const std::string& title, const std::string& text)>;

// The word of a command line that the shell reads back as s.
std::string quoteFileName(const std::string& s);
// The merge command for path from its template (Util::Transient when there is none):
// one left-to-right scan, the longest placeholder first where several start.
std::string formatMergeCommand(const Path::Path& path, const std::string& current1, const std::string& current2,
                               const std::optional<std::string>& currentArch, const std::string& new1,
                               const std::string& new2, const std::string& newArch);
// The diff command for two files from the "diff" preference.
std::string formatDiffCommand(const std::string& file1, const std::string& file2);

Lwt::Promise<void> runMerge(Root root1, Root root2, Path::Path path, Uutil::ItemId itemId, UpdateItem update1,
                            UpdateItem update2, MergeDisplay mergeDisplay);
Lwt::Promise<void> diffFiles(Root root1, Path::Path path1, UpdateItem update1, Root root2, Path::Path path2,
                             UpdateItem update2, DiffDisplay diffDisplay, Uutil::ItemId itemId);

// Installs workingDir+source as the new version of path in root, replacing the version
// update detection saw (update).
Lwt::Promise<void> copyMergedFile(Fspath::Fspath workingDir, Path::Path source, Root root, Path::Path path,
                                  Props::Props props, UpdateItem update, Uutil::ItemId itemId);

// Removes workingDir+tempPath (a temporary file of this program) on root's host.
Lwt::Promise<void> removeTemporary(Root root, Fspath::Fspath workingDir, Path::Path tempPath);

// The entries of a directory in increasing byte order; those matching a glob.
std::vector<std::string> listDirectory(const std::string& dir);
std::vector<std::string> listMatching(const std::string& dir, const std::string& glob);

// The limit of simultaneous steps of subtree copies. Between local roots the steps'
// blocking work is handed to the workers in small batches: enough files must be under
// way to give every worker a batch. Higher when a root is on another host, where each
// step waits for a round trip: there it must admit more files than the transfer gate
// does (Copy::transferGateLimit), so that the gate is what bounds them.
inline constexpr int subtreeStepLimit = 200;
inline constexpr int remoteSubtreeStepLimit = 2000;
// The fewest children of one directory that a copy between local roots starts ahead
// when other directories share the step gate with it. Its files are created one batch
// after another (the kernel locks the directory for each), so two batches keep that
// directory's worker busy: one runs while the next is made. A window as deep as a lone
// directory's only filled the gate with one directory's files, and the other
// directories' batches, which could run beside them on other workers, waited (a first
// run of 1 000 directories of 1 000 files took 45 s instead of 26).
inline constexpr size_t localChildWindow = 2 * Copy::batchFiles;

// Declares the root commands and registers the preferences.
void init();
// The merge and diff part of init.
void initMerge();

}  // namespace Files
