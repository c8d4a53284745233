#include "propagation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "archive/Abort.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Os.h"
#include "paths/Fileutil.h"
#include "paths/PathsCodec.h"
#include "propagation/CopyRemote.h"
#include "propagation/Stasher.h"
#include "remote/Lwt_util.h"
#include "remote/Remote.h"
#include "remote/Thread.h"
#include "startup/ProjectInfo.h"
#include "startup/Util.h"

namespace Files {

namespace {

// ---------------------------------------------------------------- command plumbing

using DeleteArg = std::pair<std::optional<Fspath::Fspath>, Path::Path>;
using SetPropArg = std::tuple<Fspath::Fspath, Path::Path, Fileinfo::PropsAction, Props::Props>;
using SetProp2Arg = std::tuple<Path::Path, Fileinfo::PropsAction, Props::Props>;
using MkdirArg = std::pair<Fspath::Fspath, Path::Path>;
using RenameArg = std::tuple<Fspath::Fspath, Path::Path, Path::Path>;
using CheckContentsArg =
    std::tuple<Path::Path, Props::Props, Fingerprint::FullFingerprint, Fileinfo::Stamp, Osx::ResourceStamp>;
using SymlinkArg = std::tuple<Fspath::Fspath, Path::Path, std::string>;
using WireTargetPaths = std::tuple<Fspath::Fspath, Path::Path, Path::Path, Path::Path>;

struct Commands {
  Remote::HostCmd<std::monostate, void> processCommitLog;
  Remote::RootCmd<DeleteArg, void> deleteCmd;
  Remote::RootCmd<SetPropArg, void> setProp;
  Remote::RootCmd<SetProp2Arg, void> setProp2;
  Remote::RootCmd<MkdirArg, Props::Props> mkdir;
  Remote::RootCmd<RenameArg, void> rename;
  Remote::RootCmd<CheckContentsArg, void> checkContentsChange;
  Remote::RootCmd<Path::Path, WireTargetPaths> setupTargetPaths;
  Remote::RootCmd<SymlinkArg, void> makeSymlink;
};

bool declared = false;
Commands& commands() {
  static Commands c;
  return c;
}
const Commands& cmds() {
  if (!declared) throw std::logic_error("Files: root commands are not declared");
  return commands();
}

TransactionRunner& runner() {
  static TransactionRunner r = Update::transaction;
  return r;
}

// A working directory sent with a command must lie in the command's replica.
const Fspath::Fspath& workingDirOf(const Fspath::Fspath& root, const Fspath::Fspath& workingDir) {
  Remote::checkUnderRoot(root, workingDir);
  return workingDir;
}


// The directory holding workingDir+path: on a host receiving a copy it is usually held
// already by the files arriving in it, and a step on a directory of it then opens
// nothing from the root.
Dirfd::Hold holdParent(const Fspath::Fspath& workingDir, const Path::Path& path) {
  return Path::isEmpty(path) ? Dirfd::Hold() : Dirfd::Hold(workingDir, Path::parent(path));
}

// Between hosts the transfer gate, not the steps' limit, bounds how many files are
// under way: the steps admit more than the gate's smallest files.
static_assert(remoteSubtreeStepLimit > Copy::transferGateLimit / 8);

Lwt_util::Throttle& subtreeThrottle() {
  static Lwt_util::Throttle t = Lwt_util::make_throttle(subtreeStepLimit);
  return t;
}

// The replica path of workingDir+name when workingDir lies inside the replica; a
// directory reached through a followed link names the object from where it lives.
std::pair<Fspath::Fspath, Path::Path> replicaLocation(const Fspath::Fspath& root, const Fspath::Fspath& workingDir,
                                                      const Path::Path& name) {
  const std::string& r = root.str();
  const std::string& w = workingDir.str();
  if (w == r) return {root, name};
  std::string prefix = r.back() == '/' ? r : r + "/";
  if (w.compare(0, prefix.size(), prefix) == 0)
    return {root, Path::concat(Path::fromString(w.substr(prefix.size())), name)};
  return {workingDir, name};
}

std::string describeProps(const Props::Props& p) { return Props::describe(p); }

// A hold on the directory fspath+path of a root of this host; nothing for one on another.
Dirfd::Hold holdIfLocal(const Root& root, const Fspath::Fspath& fspath, const Path::Path& path) {
  return Common::isLocal(root) ? Dirfd::Hold(fspath, path) : Dirfd::Hold();
}

}  // namespace

Lwt::Promise<void> runTransaction(std::function<Lwt::Promise<void>(int)> f) { return runner()(std::move(f)); }

void setTransactionRunner(TransactionRunner r) { runner() = r ? std::move(r) : TransactionRunner(Update::transaction); }

// ---------------------------------------------------------------- commit log

std::string commitLogFile() { return Util::fileInHomeDir(commitLogName); }

void writeCommitLog(const std::string& source, const std::string& target, const std::string& tempName) {
  std::string file = commitLogFile();
  Util::debug("files", [&] {
    Util::printMessage("Writing commit log: renaming %s to %s via %s\n", source.c_str(), target.c_str(),
                       tempName.c_str());
  });
  Util::convertErrorsToFatal("writing commit log", [&] {
    std::string text = Util::format("Warning: the last run of %s terminated abnormally ", ProjectInfo::programName) +
                       Util::format("while moving\n   %s\nto\n   %s\nvia\n   %s\n\n", source.c_str(), target.c_str(),
                                    tempName.c_str()) +
                       "Please check the state of these files immediately\n" +
                       "(and delete this notice when you've done so).\n";
    Fd::Fd out = Fd::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    try {
      Fd::writeAll(out.fd(), text, file);
      // The notice must survive a crash in the middle of the moves it announces.
      if (Update::fsyncPref.get()) {
        std::string dir = Fileutil::dirname(file);
        Util::debug("fsync", [&] { Util::printMessage("fsync %s\n", file.c_str()); });
        Fd::sync(out.fd(), file);
        Fd::sync(Fd::open(dir, O_RDONLY | O_DIRECTORY).fd(), dir);
      }
      out.close(file);
    } catch (...) {
      // Nothing has moved yet, and a notice that does not say what was under way
      // (a full disk) would still stop every later run. Created exclusively above,
      // the file is ours to remove.
      out = Fd::Fd();
      ::unlink(file.c_str());
      throw;
    }
  });
}

void clearCommitLog() {
  Util::debug("files", [] { Util::printMessage("Deleting commit log\n"); });
  std::string file = commitLogFile();
  Util::convertErrorsToFatal("clearing commit log", [&] { Util::checkSys(::unlink(file.c_str()), "unlink", file); });
}

void processCommitLogLocal() {
  std::string file = commitLogFile();
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0)
    throw Util::Fatal(
        Util::format("Warning: the previous run of %s terminated in a dangerous state.\n"
                     "            Please consult the file %s, delete it, and try again.",
                     ProjectInfo::programName, file.c_str()));
}

// ---------------------------------------------------------------- host side

void deleteLocal(const Fspath::Fspath& root, const std::optional<Fspath::Fspath>& workingDir, const Path::Path& path) {
  if (workingDir) {
    Util::debug("files", [&] {
      Util::printMessage("DeleteLocal [%s] (%s, %s)\n", root.str().c_str(), workingDir->str().c_str(),
                         path.str().c_str());
    });
    Os::deleteRecursively(*workingDir, path);
  } else {
    Util::debug("files",
                [&] { Util::printMessage("DeleteLocal [%s] (None, %s)\n", root.str().c_str(), path.str().c_str()); });
    Stasher::removeAndBackupAsAppropriate(root, path, root, path);
  }
}

void renameLocal(const Fspath::Fspath& root, const Fspath::Fspath& workingDir, const Path::Path& oldPath,
                 const Path::Path& newPath) {
  std::string source = Fspath::concatToString(workingDir, oldPath);
  std::string target = Fspath::concatToString(workingDir, newPath);
  Util::convertErrorsToTransient(Util::format("renaming %s to %s", source.c_str(), target.c_str()), [&] {
    Util::debug("files", [&] {
      Util::printMessage("Renaming %s to %s in %s ; root is %s\n", oldPath.str().c_str(), newPath.str().c_str(),
                         workingDir.str().c_str(), root.str().c_str());
    });
    Util::debug("verbose", [&] { Util::printMessage("renameLocal: querying %s\n", source.c_str()); });
    Fileinfo::Fileinfo sourceInfo = Fileinfo::query(false, workingDir, oldPath);
    Util::debug("verbose", [&] {
      Util::printMessage("renameLocal: %s is a %s\n", source.c_str(), Fileinfo::kindToString(sourceInfo.kind).c_str());
    });
    if (sourceInfo.kind == Fileinfo::FileKind::ABSENT)
      throw Util::Transient(Util::format("Error while renaming %s to %s -- source file has disappeared!",
                                         source.c_str(), target.c_str()));
    Fileinfo::Fileinfo targetInfo = Fileinfo::query(false, workingDir, newPath);
    const std::pair<Fspath::Fspath, Path::Path> backup = replicaLocation(root, workingDir, newPath);
    const Fspath::Fspath& backupRoot = backup.first;
    const Path::Path& backupPath = backup.second;
    bool targetExists = targetInfo.kind != Fileinfo::FileKind::ABSENT;
    bool twoSteps =
        targetExists && (sourceInfo.kind == Fileinfo::FileKind::DIRECTORY ||
                         targetInfo.kind == Fileinfo::FileKind::DIRECTORY || Util::osType() != Util::OsType::Unix);
    if (!twoSteps) {
      Util::debug("files", [] { Util::printMessage("rename: moveFirst=false\n"); });
      // rename() replaces a file or link atomically; removing the old version first
      // would leave a moment with neither version in place. Only a version that is
      // to be kept has to be moved away before.
      if (targetExists && Stasher::shouldBackup(backupPath))
        Stasher::removeAndBackupAsAppropriate(workingDir, newPath, backupRoot, backupPath);
      Os::renamePath(workingDir, oldPath, workingDir, newPath);
      return;
    }
    // The old version is kept after the new one is in place, inside the commit log's
    // window where a failure is fatal: find out now whether it can be kept.
    if (Stasher::shouldBackup(backupPath)) Stasher::checkBackupLocation(backupRoot, backupPath);
    Path::Path aside = Os::makeTempPath(workingDir, newPath, Update::tempNameTag(root));
    std::string asideName = Fspath::concatToString(workingDir, aside);
    writeCommitLog(source, target, asideName);
    Util::debug("files", [&] { Util::printMessage("moving %s to %s\n", target.c_str(), asideName.c_str()); });
    // A failure once the old version has moved leaves the notice, as evidence.
    std::optional<Util::Transient> refused = Util::convertErrorsToFatal(
        "renaming with commit log", [&] { return Os::renameUnlessRefused(workingDir, newPath, workingDir, aside); });
    if (refused) {
      // Nothing has moved (an immutable, busy or read-only target): the notice would
      // only make the next two-step rename, and every later run, fail.
      clearCommitLog();
      throw *refused;
    }
    Util::convertErrorsToFatal("renaming with commit log", [&] {
      Util::debug("files", [&] { Util::printMessage("rename %s to %s\n", source.c_str(), target.c_str()); });
      Os::renamePath(workingDir, oldPath, workingDir, newPath);
      Stasher::removeAndBackupAsAppropriate(workingDir, aside, backupRoot, backupPath);
      clearCommitLog();
    });
  });
}

namespace {

// The check of root+path, whose status is `info`, against what the scan saw.
void checkContentsChangeOf(const Fspath::Fspath& root, const Path::Path& path, const Fileinfo::Fileinfo& info,
                           const Props::Props& props, const Fingerprint::FullFingerprint& fingerprint,
                           const Fileinfo::Stamp& stamp) {
  // The full path only for the message: every file copied is checked here.
  auto modified = [&](const std::string& hint) {
    return Util::Transient(Util::format("The file %s\nhas been modified during synchronization: transfer aborted%s",
                                        Fspath::concatToString(root, path).c_str(), hint.c_str()));
  };
  // Whatever replaced the file since it was copied, it is not the copied version.
  if (info.kind != Fileinfo::FileKind::FILE) throw modified("");
  const auto* inode = std::get_if<Fileinfo::ByInode>(&stamp);
  if (inode && inode->inode == info.inode && Props::modTimeValue(info.props) == Props::modTimeValue(props)) {
    if (Props::length(info.props) == Props::length(props)) return;
    std::string hint = ".";
    if (Util::osType() == Util::OsType::Win32 && Update::fastcheck.get() == "yes")
      hint += std::string(" If this happens repeatedly, try running once with the ") + "fastcheck option set to 'no'";
    throw modified(hint);
  }
  auto [now, current] = Os::fingerprintStable(root, path, info, std::nullopt);
  if (!(current == fingerprint)) throw modified("");
}

}  // namespace

void checkContentsChange(const Fspath::Fspath& root, const Path::Path& path, const Props::Props& props,
                         const Fingerprint::FullFingerprint& fingerprint, const Fileinfo::Stamp& stamp,
                         const Osx::ResourceStamp&) {
  Dirfd::Reuse reuse;
  checkContentsChangeOf(root, path, Fileinfo::query(true, root, path), props, fingerprint, stamp);
}

TargetPaths setupTargetPaths(const Fspath::Fspath& root, const Path::Path& path) {
  Path::Path localPath = Update::translatePathLocal(root, path);
  auto [workingDir, finalPath] = Fspath::findWorkingDir(root, localPath);
  Path::Path tempPath = Os::makeTempPath(workingDir, finalPath, Update::tempNameTag(root));
  return TargetPaths{workingDir, finalPath, tempPath, localPath};
}

// ---------------------------------------------------------------- client side

namespace {

// Pipelined steps. The archive commands of an item only read the replica or register
// changes under the item's transaction (dropped when it rolls back), so the steps of
// an item send them together instead of one round trip each: a local root runs them
// at once, and a server starts the requests of a connection in the order they came.
// What changes the replica (delete, rename, setting properties) waits for all of
// their answers, so it never runs after a failed check.

// The rename of renameIntoPlace once checkNoUpdates has passed.
Lwt::Promise<void> renameChecked(Root root, Fspath::Fspath workingDir, Path::Path tempPath, Path::Path finalPath) {
  Util::debug("files", [&] {
    Util::printMessage("rename(root=%s, pathOld=%s, pathNew=%s)\n", Common::rootToString(root).c_str(),
                       tempPath.str().c_str(), finalPath.str().c_str());
  });
  return cmds().rename(root, RenameArg{workingDir, tempPath, finalPath});
}

Lwt::Promise<void> deleteSteps(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo, UpdateItem uiTo,
                               int id) {
  // The archive changes and the check are sent together (see the note on pipelined
  // steps above); only the deletion waits for their answers.
  const Common::Archive absent = Common::NoArchive{};
  Lwt::Promise<Path::Path> fromDone = Update::replaceArchive(rootFrom, pathFrom, std::nullopt, absent, id, true);
  Lwt::Promise<std::pair<Path::Path, Common::Archive>> toSeen = Update::updateArchive(rootTo, pathTo, uiTo, id);
  Lwt::Promise<Path::Path> toDone = Update::replaceArchive(rootTo, pathTo, std::nullopt, absent, id, true);
  Lwt::Promise<void> unchanged = Update::checkNoUpdates(rootTo, pathTo, uiTo);
  co_await fromDone;
  co_await toSeen;
  Path::Path localPath = co_await toDone;
  co_await unchanged;
  Lwt::Promise<void> deleted = cmds().deleteCmd(rootTo, DeleteArg{std::nullopt, localPath});
  co_await deleted;
}

Lwt::Promise<void> setPropsSteps(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo,
                                 Props::Props newProps, Props::Props oldProps, UpdateItem uiFrom, UpdateItem uiTo,
                                 int id) {
  Lwt::Promise<Path::Path> fromDone = Update::updateProps(rootFrom, pathFrom, newProps, uiFrom, id);
  Lwt::Promise<std::pair<Path::Path, Common::Archive>> toSeen = Update::updateArchive(rootTo, pathTo, uiTo, id);
  // The target's record must carry the new properties too, or the next scan would see
  // them as a change made in the target and the two archives would disagree; being
  // registered last, this is the change that counts for the target.
  Lwt::Promise<Path::Path> toDone = Update::updateProps(rootTo, pathTo, newProps, uiTo, id);
  co_await fromDone;
  auto [localPath, entry] = co_await toSeen;
  co_await toDone;
  Lwt::Promise<void> written =
      cmds().setProp2(rootTo, SetProp2Arg{localPath, Fileinfo::Update{oldProps}, newProps});
  co_await written;
}

// What every step of one subtree copy shares, made once for the item rather than
// copied into each step of each child.
struct SubtreeCopy {
  Root rootFrom, rootTo;
  Fspath::Fspath workingDir;  // where the copy is made
  Uutil::ItemId itemId;
};
using SharedCopy = std::shared_ptr<const SubtreeCopy>;

// Copies an archive entry of the source at pathFrom to workingDir+pathTo, realPathTo
// naming the version it will replace.
Lwt::Promise<void> copyRec(SharedCopy c, Path::Path pathFrom, Path::Path pathTo, Path::Path realPathTo,
                           Common::Archive entry, Copy::TargetState targetState);

Lwt::Promise<void> copyFileStep(SharedCopy c, Path::Path pathFrom, Path::Path pathTo, Path::Path realPathTo,
                                Common::ArchiveFile file, Copy::TargetState targetState) {
  Lwt::Promise<std::optional<Fileinfo::Fileinfo>> copied = Lwt_util::run_throttled(subtreeThrottle(), 1, [&] {
    Abort::check(c->itemId);
    // Called once: what the check below does not need is moved on.
    return Copy::copyFileSeen(c->rootFrom, pathFrom, c->rootTo, c->workingDir, std::move(pathTo),
                              std::move(realPathTo), std::move(targetState), file.props, file.fingerprint,
                              file.resource, c->itemId);
  });
  std::optional<Fileinfo::Fileinfo> seen = co_await copied;
  // The worker that copied a local source looked at it once the copy was over: the
  // same look, taken off this thread.
  if (seen && Common::isLocal(c->rootFrom) && seen->kind == Fileinfo::FileKind::FILE) {
    Dirfd::Reuse reuse;
    checkContentsChangeOf(c->rootFrom.fspath, pathFrom, *seen, file.props, file.fingerprint, file.stamp);
    co_return;
  }
  Lwt::Promise<void> checked = cmds().checkContentsChange(
      c->rootFrom, CheckContentsArg{pathFrom, file.props, file.fingerprint, file.stamp, file.resource});
  co_await checked;
}

Lwt::Promise<void> copySymlinkStep(SharedCopy c, Path::Path pathTo, std::string target) {
  Lwt::Promise<void> made = Lwt_util::run_throttled(subtreeThrottle(), 1, [&] {
    Util::debug("files", [&] {
      Util::printMessage("Making symlink %s/%s -> %s\n", c->workingDir.str().c_str(), pathTo.str().c_str(),
                         target.c_str());
    });
    Abort::check(c->itemId);
    return cmds().makeSymlink(c->rootTo, SymlinkArg{c->workingDir, pathTo, target});
  });
  co_await made;
}

// Never fails: the child's failure, or null. One frame per child, where a chain of
// combinators made three promises and two continuations.
Lwt::Promise<std::exception_ptr> childOutcome(SharedCopy c, Path::Path pathFrom, Path::Path pathTo,
                                              Path::Path realPathTo, Common::Archive entry) {
  Uutil::ItemId itemId = c->itemId;
  std::exception_ptr failed;
  try {
    Lwt::Promise<void> copied =
        copyRec(std::move(c), std::move(pathFrom), std::move(pathTo), std::move(realPathTo), std::move(entry),
                Copy::Copy{});
    co_await copied;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The siblings still running stop at their next abort check.
    try {
      std::rethrow_exception(failed);
    } catch (const Util::Transient&) {
      Abort::file(itemId);
    } catch (...) {
    }
  }
  co_return failed;
}

// The error a directory reports for its children: a fatal or unexpected one first,
// then a real transient one, and only then the aborts the first failure caused.
std::exception_ptr chooseError(const std::vector<std::exception_ptr>& errors) {
  std::exception_ptr real, aborted;
  for (const std::exception_ptr& e : errors) {
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (const Util::Transient& t) {
      if (Abort::isAbortError(t)) {
        if (!aborted) aborted = e;
      } else if (!real) {
        real = e;
      }
    } catch (...) {
      return e;
    }
  }
  return real ? real : aborted;
}

// The directories of copies between local roots whose children are under way (loop's
// thread only): they share the step gate, each with a window of its share.
int localDirsCopying = 0;

struct CopyingLocalDir {
  CopyingLocalDir() { ++localDirsCopying; }
  ~CopyingLocalDir() { --localDirsCopying; }
  CopyingLocalDir(const CopyingLocalDir&) = delete;
  CopyingLocalDir& operator=(const CopyingLocalDir&) = delete;
};

// How many of a directory's children are started ahead. Between hosts, twice the gate's
// limit: one directory of small files must be able to fill the transfer gate by itself,
// or a large one runs at one round trip per window. Between local roots the same when
// the directory is alone, and its share of that beside others, but at least two batches.
size_t childWindow(bool local) {
  const size_t deep = 2 * static_cast<size_t>(subtreeThrottle().limit());
  if (!local) return deep;
  return std::max(localChildWindow, deep / static_cast<size_t>(std::max(1, localDirsCopying)));
}

Lwt::Promise<void> copyDirStep(SharedCopy c, Path::Path pathFrom, Path::Path pathTo, Path::Path realPathTo,
                               Common::ArchiveDir dir) {
  Lwt::Promise<Props::Props> made = Lwt_util::run_throttled(subtreeThrottle(), 1, [&] {
    Util::debug("files", [&] {
      Util::printMessage("Creating directory %s/%s\n", c->workingDir.str().c_str(), pathTo.str().c_str());
    });
    return cmds().mkdir(c->rootTo, MkdirArg{c->workingDir, pathTo});
  });
  Props::Props created = co_await made;
  // Each child is copied in several steps (create, write, set properties, check the
  // source): they all reach the two directories through one descriptor each.
  Dirfd::Hold sourceHeld = holdIfLocal(c->rootFrom, c->rootFrom.fspath, pathFrom);
  Dirfd::Hold targetHeld = holdIfLocal(c->rootTo, c->workingDir, pathTo);
  // Copies that wait on other threads keep their children waiting in the step gate; a
  // window bounds how many of one directory's children are started ahead, so that a
  // large tree's copies do not all wait at once (the gate alone bounds only the running).
  std::deque<Lwt::Promise<std::exception_ptr>> started;
  std::vector<std::exception_ptr> errors;
  errors.reserve(dir.children.size());
  const bool local = Common::isLocal(c->rootFrom) && Common::isLocal(c->rootTo);
  {
    std::optional<CopyingLocalDir> copying;
    if (local) copying.emplace();
    for (const auto& [name, child] : dir.children) {
      if (started.size() >= childWindow(local)) {
        errors.push_back(co_await started.front());
        started.pop_front();
      }
      started.push_back(childOutcome(c, Path::child(pathFrom, name), Path::child(pathTo, name),
                                     Path::child(realPathTo, name), child));
    }
    for (Lwt::Promise<std::exception_ptr>& p : started) errors.push_back(co_await p);
  }
  if (std::exception_ptr e = chooseError(errors)) std::rethrow_exception(e);
  Lwt::Promise<void> finished = Lwt_util::run_throttled(subtreeThrottle(), 1, [&] {
    Abort::check(c->itemId);
    return cmds().setProp(c->rootTo, SetPropArg{c->workingDir, pathTo, Fileinfo::Set{created}, dir.props});
  });
  co_await finished;
}

Lwt::Promise<void> copyRec(SharedCopy c, Path::Path pathFrom, Path::Path pathTo, Path::Path realPathTo,
                           Common::Archive entry, Copy::TargetState targetState) {
  Util::debug("files", [&] {
    Util::printMessage("copyRec %s --> %s  (really to %s)\n", pathFrom.str().c_str(), pathTo.str().c_str(),
                       realPathTo.str().c_str());
  });
  if (auto* file = std::get_if<Common::ArchiveFile>(&entry))
    return copyFileStep(std::move(c), std::move(pathFrom), std::move(pathTo), std::move(realPathTo), std::move(*file),
                        std::move(targetState));
  if (auto* link = std::get_if<Common::ArchiveSymlink>(&entry))
    return copySymlinkStep(std::move(c), std::move(pathTo), std::move(link->target));
  if (auto* dir = std::get_if<Common::ArchiveDir>(&entry))
    return copyDirStep(std::move(c), std::move(pathFrom), std::move(pathTo), std::move(realPathTo), std::move(*dir));
  throw std::logic_error("Files.copyRec: no archive entry for " + pathFrom.str());
}

Lwt::Promise<void> copySteps(Copy::TargetState targetState, Root rootFrom, Path::Path pathFrom, UpdateItem uiFrom,
                             Root rootTo, Path::Path pathTo, UpdateItem uiTo, Uutil::ItemId itemId, TargetPaths target,
                             int id) {
  Lwt::Promise<std::pair<Path::Path, Common::Archive>> fromSeen = Update::updateArchive(rootFrom, pathFrom, uiFrom, id);
  Lwt::Promise<std::pair<Path::Path, Common::Archive>> toSeen = Update::updateArchive(rootTo, pathTo, uiTo, id);
  auto [localFrom, entry] = co_await fromSeen;
  co_await toSeen;
  // The steps of a file or link work in the same two directories throughout.
  Dirfd::Hold sourceHeld = holdIfLocal(rootFrom, rootFrom.fspath, Path::parent(localFrom));
  Dirfd::Hold targetHeld = holdIfLocal(rootTo, target.workingDir, Path::empty());
  auto shared = std::make_shared<const SubtreeCopy>(SubtreeCopy{rootFrom, rootTo, target.workingDir, itemId});
  Lwt::Promise<void> copied = copyRec(shared, localFrom, target.tempPath, target.finalPath, entry, targetState);
  co_await copied;
  const Update::Location location{{target.workingDir, target.tempPath}};
  Lwt::Promise<Path::Path> verified = Update::replaceArchive(rootTo, pathTo, location, entry, id, true);
  Lwt::Promise<void> unchanged = Update::checkNoUpdates(rootTo, pathTo, uiTo);
  co_await verified;
  co_await unchanged;
  Lwt::Promise<void> moved = renameChecked(rootTo, target.workingDir, target.tempPath, target.finalPath);
  co_await moved;
}

}  // namespace

Lwt::Promise<void> deletePath(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo, UpdateItem uiTo) {
  return runTransaction([=](int id) { return deleteSteps(rootFrom, pathFrom, rootTo, pathTo, uiTo, id); });
}

Lwt::Promise<void> setProperties(Root rootFrom, Path::Path pathFrom, Root rootTo, Path::Path pathTo,
                                 Props::Props newProps, Props::Props oldProps, UpdateItem uiFrom, UpdateItem uiTo) {
  Util::debug("files", [&] {
    Util::printMessage("setProp %s %s %s\n   %s %s %s\n", Common::rootToString(rootFrom).c_str(),
                       pathFrom.str().c_str(), describeProps(newProps).c_str(), Common::rootToString(rootTo).c_str(),
                       pathTo.str().c_str(), describeProps(oldProps).c_str());
  });
  return runTransaction(
      [=](int id) { return setPropsSteps(rootFrom, pathFrom, rootTo, pathTo, newProps, oldProps, uiFrom, uiTo, id); });
}

Lwt::Promise<Props::Props> makeDirectory(Root root, Fspath::Fspath workingDir, Path::Path path) {
  return cmds().mkdir(root, MkdirArg{workingDir, path});
}

Lwt::Promise<void> renameIntoPlace(Root root, Path::Path archivePath, Fspath::Fspath workingDir, Path::Path tempPath,
                                   Path::Path finalPath, UpdateItem ui) {
  Lwt::Promise<void> unchanged = Update::checkNoUpdates(root, archivePath, ui);
  co_await unchanged;
  Lwt::Promise<void> moved = renameChecked(root, workingDir, tempPath, finalPath);
  co_await moved;
}

Lwt::Promise<void> copySubtree(Copy::TargetState targetState, Root rootFrom, Path::Path pathFrom, UpdateItem uiFrom,
                               Root rootTo, Path::Path pathTo, UpdateItem uiTo, Uutil::ItemId itemId) {
  Util::debug("files", [&] {
    Util::printMessage("copy %s %s ---> %s %s \n", Common::rootToString(rootFrom).c_str(), pathFrom.str().c_str(),
                       Common::rootToString(rootTo).c_str(), pathTo.str().c_str());
  });
  Lwt_util::set_throttle_limit(subtreeThrottle(), Common::isLocal(rootFrom) && Common::isLocal(rootTo)
                                                      ? subtreeStepLimit
                                                      : remoteSubtreeStepLimit);
  Lwt::Promise<WireTargetPaths> prepared = cmds().setupTargetPaths(rootTo, pathTo);
  auto [wd, finalPath, tempPath, localPath] = co_await prepared;
  TargetPaths target{wd, finalPath, tempPath, localPath};
  auto body = [=] {
    return runTransaction([=](int id) {
      return copySteps(targetState, rootFrom, pathFrom, uiFrom, rootTo, pathTo, uiTo, itemId, target, id);
    });
  };
  auto cleanup = [=](std::exception_ptr) {
    return cmds().deleteCmd(rootTo, DeleteArg{target.workingDir, target.tempPath});
  };
  Lwt::Promise<void> done = Thread::unwindProtect(body, cleanup);
  co_await done;
}

Lwt::Promise<void> checkCommitLogs(std::vector<Root> roots) {
  std::set<std::string> hosts{std::string()};
  for (const Root& r : roots)
    if (!Common::isLocal(r)) hosts.insert(Common::rootHostName(r));
  std::vector<Lwt::Promise<void>> answers;
  for (const std::string& host : hosts) answers.push_back(cmds().processCommitLog(host, std::monostate{}));
  return Lwt_util::join_all(std::move(answers));
}

// ---------------------------------------------------------------- commands

Lwt::Promise<void> copyMergedFile(Fspath::Fspath workingDir, Path::Path source, Root root, Path::Path path,
                                  Props::Props props, UpdateItem update, Uutil::ItemId itemId) {
  Lwt::Promise<WireTargetPaths> prepared = cmds().setupTargetPaths(root, path);
  auto [wd, finalPath, tempPath, localPath] = co_await prepared;
  Fspath::Fspath targetDir = wd;
  auto [info, fingerprint] = Util::convertErrorsToTransient("merging files", [&] {
    Fileinfo::Fileinfo i = Fileinfo::query(false, workingDir, source);
    return std::make_pair(i, Os::fingerprintFile(workingDir, source, i));
  });
  Props::Props merged = Props::withLength(props, Props::length(info.props));
  Root from{Common::Local{}, workingDir};
  std::exception_ptr failed;
  try {
    Lwt::Promise<void> copied = Copy::copyFile(from, source, root, targetDir, tempPath, finalPath, Copy::Copy{},
                                               merged, fingerprint, Osx::resourceStamp(info.osxInfo), itemId);
    co_await copied;
    Lwt::Promise<void> moved = renameIntoPlace(root, path, targetDir, tempPath, finalPath, update);
    co_await moved;
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // The temporary copy must not stay behind in the replica.
  Lwt::Promise<void> removed = Lwt::catch_([=] { return cmds().deleteCmd(root, DeleteArg{wd, tempPath}); },
                                           [](std::exception_ptr) { return Lwt::return_(); });
  co_await removed;
  std::rethrow_exception(failed);
}

Lwt::Promise<void> removeTemporary(Root root, Fspath::Fspath workingDir, Path::Path tempPath) {
  return cmds().deleteCmd(root, DeleteArg{workingDir, tempPath});
}

void init() {
  if (declared) return;
  declared = true;
  initMerge();
  Commands& c = commands();
  c.processCommitLog = Remote::declareHostCmd<std::monostate, void>(
      "processCommitLog", [](std::monostate) { return Lwt::wrap([] { processCommitLogLocal(); }); });
  c.deleteCmd = Remote::declareRootCmd<DeleteArg, void>("delete", [](Fspath::Fspath root, DeleteArg a) {
    return Lwt::wrap([&] {
      std::optional<Fspath::Fspath> workingDir;
      if (a.first) workingDir = workingDirOf(root, *a.first);
      deleteLocal(root, workingDir, a.second);
    });
  });
  c.setProp = Remote::declareRootCmd<SetPropArg, void>("setProp", [](Fspath::Fspath root, SetPropArg a) {
    return Lwt::wrap([&] {
      auto& [fspath, path, action, props] = a;
      const Fspath::Fspath& workingDir = workingDirOf(root, fspath);
      Dirfd::Hold parent = holdParent(workingDir, path);
      Fileinfo::applyProps(workingDir, path, action, props);
    });
  });
  c.setProp2 = Remote::declareRootCmd<SetProp2Arg, void>("setProp2", [](Fspath::Fspath root, SetProp2Arg a) {
    return Lwt::wrap([&] {
      auto& [path, action, props] = a;
      auto [workingDir, name] = Fspath::findWorkingDir(root, path);
      Fileinfo::applyProps(workingDir, name, action, props);
    });
  });
  c.mkdir = Remote::declareRootCmd<MkdirArg, Props::Props>("mkdir", [](Fspath::Fspath root, MkdirArg a) {
    return Lwt::wrap([&] {
      Fspath::Fspath workingDir = workingDirOf(root, a.first);
      Dirfd::Reuse reuse;  // the creation and the look at what was created share one walk from the root
      Dirfd::Hold parent = holdParent(workingDir, a.second);
      Os::createDirectory(workingDir, a.second, Props::defaultDir());
      return Fileinfo::query(false, workingDir, a.second).props;
    });
  });
  c.rename = Remote::declareRootCmd<RenameArg, void>("rename", [](Fspath::Fspath root, RenameArg a) {
    return Lwt::wrap([&] {
      auto& [workingDir, oldPath, newPath] = a;
      renameLocal(root, workingDirOf(root, workingDir), oldPath, newPath);
    });
  });
  c.checkContentsChange = Remote::declareRootCmd<CheckContentsArg, void>(
      "checkContentsChange", [](Fspath::Fspath root, CheckContentsArg a) {
        return Lwt::wrap([&] {
          auto& [path, props, fingerprint, stamp, resource] = a;
          checkContentsChange(root, path, props, fingerprint, stamp, resource);
        });
      });
  c.setupTargetPaths =
      Remote::declareRootCmd<Path::Path, WireTargetPaths>("setupTargetPaths", [](Fspath::Fspath root, Path::Path p) {
        return Lwt::wrap([&] {
          TargetPaths t = setupTargetPaths(root, p);
          return WireTargetPaths{t.workingDir, t.finalPath, t.tempPath, t.localPath};
        });
      });
  c.makeSymlink = Remote::declareRootCmd<SymlinkArg, void>("makeSymlink", [](Fspath::Fspath root, SymlinkArg a) {
    return Lwt::wrap([&] {
      auto& [workingDir, path, target] = a;
      Os::writeSymlink(workingDirOf(root, workingDir), path, target);
    });
  });
}

}  // namespace Files
