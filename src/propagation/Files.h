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

// The limit of simultaneous steps of subtree copies.
inline constexpr int subtreeStepLimit = 50;

// Declares the root commands.
void init();

}  // namespace Files
