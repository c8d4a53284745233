// Files: the external merge of two versions of a file, the external diff, and
// directory listings.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/Abort.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "paths/Fileutil.h"
#include "paths/PathsCodec.h"
#include "paths/Rx.h"
#include "propagation/Files.h"
#include "propagation/Stasher.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "startup/Util.h"

extern char** environ;

namespace Files {

Prefs::Pref<std::string> diff;
Prefs::Pref<bool> keeptempfilesaftermerge;

namespace {

using Fileinfo::FileKind;

template <class F>
void trace(F&& f) {
  Util::debug("files", std::forward<F>(f));
}
void traceLine(const std::string& line) {
  trace([&] { Util::printMessage("%s", line.c_str()); });
}

// ---------------------------------------------------------------- running a command

struct CommandResult {
  int status = 0;
  std::string out, err;
};

std::string withoutFinalNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs the command through /bin/sh with this process's environment and standard
// input, reading its output (and its error output when captureErr) to the end.
CommandResult runShellCommand(const std::string& command, bool captureErr) {
  std::array<int, 2> outPipe{-1, -1}, errPipe{-1, -1};
  Util::checkSys(::pipe2(outPipe.data(), O_CLOEXEC), "pipe2", command);
  Fd::Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  Fd::Fd errRead, errWrite;
  if (captureErr) {
    Util::checkSys(::pipe2(errPipe.data(), O_CLOEXEC), "pipe2", command);
    errRead = Fd::Fd(errPipe[0]);
    errWrite = Fd::Fd(errPipe[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  if (captureErr) posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw Util::SystemError(spawned, "posix_spawn", "/bin/sh -c " + command);
  outWrite.close();
  if (captureErr) errWrite.close();

  CommandResult result;
  std::vector<std::pair<int, std::string*>> open = {{outRead.get(), &result.out}};
  if (captureErr) open.push_back({errRead.get(), &result.err});
  char buffer[65536];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, sink] : open) fds.push_back({fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    Util::checkSys(ready, "poll", command);
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t n = Fd::readSome(fds[i].fd, buffer, sizeof buffer, command);
      if (n == 0)
        open.erase(open.begin() + static_cast<long>(i));
      else
        open[i].second->append(buffer, n);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Util::throwSystemError("waitpid", command);
  }
  result.status = status;
  result.out = withoutFinalNewline(std::move(result.out));
  result.err = withoutFinalNewline(std::move(result.err));
  return result;
}

// ---------------------------------------------------------------- placeholders

// Replaces the placeholders of a template in one left-to-right scan; inserted text
// is never scanned again. `placeholders` is tried in order at each position, so
// longer names that share a beginning with shorter ones come first. A replacement
// function may throw.
std::string substitute(const std::string& templ,
                       const std::vector<std::pair<std::string, std::function<std::string()>>>& placeholders) {
  std::string out;
  size_t i = 0;
  while (i < templ.size()) {
    bool replaced = false;
    for (const auto& [name, value] : placeholders) {
      if (templ.compare(i, name.size(), name) == 0) {
        out += value();
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += templ[i++];
  }
  return out;
}

// ---------------------------------------------------------------- the working files

struct WorkingFiles {
  Fspath::Fspath dir;
  Path::Path name;  // the file of the replica on this host, in dir
  Path::Path w1, w2, wa, n1, n2, na;
  std::string full(const Path::Path& p) const { return Fspath::concatToString(dir, p); }
  bool exists(const Path::Path& p) const { return Os::exists(dir, p); }
};

WorkingFiles workingFiles(const Fspath::Fspath& dir, const Path::Path& name) {
  auto with = [&](const char* prefix) { return Path::prependToFinalName(name, prefix); };
  return WorkingFiles{dir,
                      name,
                      with(".dupliamerge1-"),
                      with(".dupliamerge2-"),
                      with(".dupliamergearch-"),
                      with(".dupliamergenew1-"),
                      with(".dupliamergenew2-"),
                      with(".dupliamergenewarch-")};
}

Fingerprint::FullFingerprint fingerprintOf(const Fspath::Fspath& dir, const Path::Path& p) {
  return Os::fingerprintFile(dir, p, Fileinfo::query(false, dir, p));
}

// The working file and its companion: a merge program that removes CURRENT2 leaves
// the companion behind, which would stand in the way of (or be taken for) the fork of
// the file copied there next.
void removeWorking(const WorkingFiles& w, const Path::Path& p) {
  if (w.exists(p)) Os::deleteRecursively(w.dir, p);
  if (!Osx::rsrcEnabled()) return;
  Path::Path companion = Path::prependToFinalName(p, "._");
  if (w.exists(companion)) Os::deleteRecursively(w.dir, companion);
}

void removeIfPresent(const WorkingFiles& w, std::initializer_list<Path::Path> paths) {
  for (const Path::Path& p : paths) removeWorking(w, p);
}

bool hasFork(const WorkingFiles& w, const Path::Path& p) {
  return Osx::resourceLength(Fileinfo::query(false, w.dir, p).osxInfo.resource) > 0;
}

// B removed, then a new copy of A with A's properties; with forkOf, the resource fork
// and Finder information are those of that file rather than A's.
void copyWorking(const WorkingFiles& w, const Path::Path& a, const Path::Path& b, Uutil::ItemId itemId,
                 const std::optional<Path::Path>& forkOf = std::nullopt) {
  trace([&] { Util::printMessage("Copying %s to %s\n", w.full(a).c_str(), w.full(b).c_str()); });
  removeWorking(w, b);
  Fileinfo::Fileinfo info = Fileinfo::query(false, w.dir, a);
  if (!forkOf) {
    Copy::copyLocal(w.dir, a, w.dir, b, b, Copy::Copy{}, info.props, Osx::resourceLength(info.osxInfo.resource),
                    itemId);
    return;
  }
  Props::Props props = info.props;
  props.finderInfo = std::nullopt;  // it lives with the fork, written below
  Copy::copyLocal(w.dir, a, w.dir, b, b, Copy::Copy{}, props, 0, itemId);
  Osx::OsxInfo kept = Fileinfo::query(false, w.dir, *forkOf).osxInfo;
  if (Uutil::FileSize length = Osx::resourceLength(kept.resource); length > 0) {
    Osx::Channel in = Osx::openResourceIn(w.dir, *forkOf);
    Osx::Channel out = Osx::openResourceOut(w.dir, b, length);
    Uutil::copyStreamBounded(in.fd(), out.fd(), length, [&](Uutil::FileSize) { Abort::check(itemId); });
    out.close();
    in.close();
  }
  if (!kept.finderInfo.empty()) Osx::setFileInfos(w.dir, b, kept.finderInfo);
}

// Which working copy's fork the result gets when the merge program wrote it as a new
// file without one (merge programs work on the data only); a warning when that
// replaces a fork changed in replica 2. A fork that one replica left as the archive
// recorded it gives way to the other replica's, as a synchronization of the fork alone
// would. When both changed it (or the file is new in both), a fork wins over none, and
// replica 1's over replica 2's: the first output is the result wherever the two
// outputs disagree, and replica 2's replaced version, fork included, is kept as its
// backup.
std::pair<Path::Path, std::optional<std::string>> keptFork(const WorkingFiles& w, const Path::Path& path,
                                                          const Fingerprint::FullFingerprint& before1,
                                                          const Fingerprint::FullFingerprint& before2,
                                                          const std::optional<Fingerprint::FullFingerprint>& recorded) {
  if (before1.resource == before2.resource) return {w.w1, std::nullopt};
  if (recorded && before1.resource == recorded->resource) return {w.w2, std::nullopt};
  if (recorded && before2.resource == recorded->resource) return {w.w1, std::nullopt};
  if (!hasFork(w, w.w1)) return {w.w2, std::nullopt};
  if (!hasFork(w, w.w2)) return {w.w1, std::nullopt};
  return {w.w1, "The merge program wrote " + Path::toString(path) +
                    " without a resource fork, and the fork was changed in both replicas in different ways. The "
                    "merged file keeps replica 1's fork; replica 2's fork is kept with the backup of its replaced "
                    "version: restore it from there if it is the one you want."};
}

// The fingerprint the archives recorded for the file, when they recorded one; the
// combinations that cannot come with a Merge item are programming errors.
std::optional<Fingerprint::FullFingerprint> archivedFingerprint(const UpdateItem& u1, const UpdateItem& u2) {
  auto previous = [](const UpdateItem& u) -> const Common::PreviousState* {
    const auto* c = std::get_if<Common::Change>(&u);
    return c ? &c->previous.get() : nullptr;
  };
  auto fingerprint = [](const Common::PreviousState& p) -> std::optional<Fingerprint::FullFingerprint> {
    if (const auto* w = std::get_if<Common::WasPresent>(&p)) return w->fingerprint;
    return std::nullopt;
  };
  const Common::PreviousState* p1 = previous(u1);
  const Common::PreviousState* p2 = previous(u2);
  bool noChange1 = std::holds_alternative<Common::NoChange>(u1);
  bool noChange2 = std::holds_alternative<Common::NoChange>(u2);
  if (noChange1 && p2) return fingerprint(*p2);
  if (p1 && std::holds_alternative<Common::WasAbsent>(*p1) &&
      (noChange2 || (p2 && std::holds_alternative<Common::WasAbsent>(*p2))))
    return std::nullopt;
  if (p1 && std::holds_alternative<Common::WasPresent>(*p1)) {
    if (noChange2) return fingerprint(*p1);
    if (p2 && fingerprint(*p2) == fingerprint(*p1)) return fingerprint(*p1);
  }
  throw std::logic_error("Files.runMerge: update items that cannot come with a merge");
}

// Turns the outputs of the merge command into the results: afterwards W1 and W2 hold
// what the replicas get and WA, when it exists, what the archives record. The answer is
// a warning to give once the result is installed.
std::optional<std::string> judgeOutputs(const WorkingFiles& w, const Path::Path& path, bool exitedNormally,
                                        const Fingerprint::FullFingerprint& before1,
                                        const Fingerprint::FullFingerprint& before2,
                                        const std::optional<Fingerprint::FullFingerprint>& recorded,
                                        Uutil::ItemId itemId) {
  bool n1 = w.exists(w.n1), n2 = w.exists(w.n2), na = w.exists(w.na);
  auto copy = [&](const Path::Path& a, const Path::Path& b) { copyWorking(w, a, b, itemId); };
  // The result is the first output (its data in W2 coming from forW2), with its own fork
  // or, when it has none, the one kept from the working copies. WA is made first and
  // holds that fork for the two others.
  auto installOutput = [&](const Path::Path& forW2) -> std::optional<std::string> {
    std::optional<std::string> warning;
    std::optional<Path::Path> forkOf;  // none: each copy has its source's own
    if (Osx::rsrcEnabled() && !hasFork(w, w.n1))
      std::tie(forkOf, warning) = keptFork(w, path, before1, before2, recorded);
    copyWorking(w, w.n1, w.wa, itemId, forkOf);
    if (forkOf) forkOf = w.wa;
    copyWorking(w, w.n1, w.w1, itemId, forkOf);
    copyWorking(w, forW2, w.w2, itemId, forkOf);
    return warning;
  };
  if (n1 && n2) {
    traceLine(na ? "Three outputs detected \n" : "Two outputs detected \n");
    if (fingerprintOf(w.dir, w.n1) == fingerprintOf(w.dir, w.n2)) {
      traceLine("Two outputs equal => update the archive\n");
      return installOutput(w.n2);
    }
    if (exitedNormally) {
      traceLine("Two outputs not equal but merge command returned 0, so we will\n");
      traceLine("overwrite the other replica and the archive with the first output\n");
      return installOutput(w.n1);
    }
    throw Util::Transient("Merge command exited with non-zero status and left the two files unequal");
  }
  if (n1 && !n2 && !na && exitedNormally) {
    traceLine("One output detected \n");
    return installOutput(w.n1);
  }
  if (n1 || n2 || na) {
    // A partial result (only the second output, only the archive's, or a first output
    // from a command that failed) is not a merge: nothing is installed.
    std::string left;
    for (auto [present, what] : {std::pair{n1, "NEW1"}, std::pair{n2, "NEW2"}, std::pair{na, "NEWARCH"}})
      if (present) left += (left.empty() ? "" : ", ") + std::string(what);
    throw Util::Transient("The merge program left only " + left +
                          (exitedNormally ? "" : " and exited with a non-zero status") +
                          "; nothing was changed. Check the merge command template.");
  }
  traceLine("No outputs detected \n");
  bool w1 = w.exists(w.w1), w2 = w.exists(w.w2);
  if (w1 && w2) {
    traceLine("No output from merge cmd and both original files are still present\n");
    Fingerprint::FullFingerprint now1 = fingerprintOf(w.dir, w.w1), now2 = fingerprintOf(w.dir, w.w2);
    bool same1 = now1 == before1, same2 = now2 == before2;
    if (same1 && same2) throw Util::Transient("Merge program didn't change either temp file");
    if (now1 == now2) {
      traceLine("Merge program made files equal\n");
      copy(w.w1, w.wa);
    } else if (same2) {
      traceLine("Merge program changed just first input\n");
      copy(w.w1, w.w2);
      copy(w.w1, w.wa);
    } else if (same1) {
      traceLine("Merge program changed just second input\n");
      copy(w.w2, w.w1);
      copy(w.w2, w.wa);
    } else if (exitedNormally) {
      traceLine("Merge program changed both of its inputs in different ways, but returned zero.\n");
      copy(w.w2, w.w1);
      copy(w.w2, w.wa);
    } else {
      throw Util::Transient("Error: the merge function changed both of its inputs but did not make them equal");
    }
  } else if (w1 && exitedNormally) {
    traceLine("No outputs and second replica has been deleted \n");
    copy(w.w1, w.w2);
    copy(w.w1, w.wa);
  } else if (w2 && exitedNormally) {
    traceLine("No outputs and first replica has been deleted \n");
    copy(w.w2, w.w1);
    copy(w.w2, w.wa);
  } else if (exitedNormally) {
    throw Util::Transient("Error: the merge program deleted both of its inputs and generated no output!");
  } else {
    throw Util::Transient("Error: the merge program failed but did not leave both files equal");
  }
  return std::nullopt;
}

// A copy of the kept version at keptFull (a full path of this host) as dir+to, with
// the kept version's own properties.
void copyKeptVersion(const std::string& keptFull, const Fspath::Fspath& dir, const Path::Path& to) {
  Fspath::Fspath keptDir = Fspath::localString2fspath(Fileutil::dirname(keptFull));
  Path::Path keptName = Path::fromString(Fileutil::basename(keptFull));
  Fileinfo::Fileinfo info = Fileinfo::query(false, keptDir, keptName);
  Copy::copyLocal(keptDir, keptName, dir, to, to, Copy::Copy{}, info.props, Osx::resourceLength(info.osxInfo.resource),
                  std::nullopt);
}

// A kept version of a replica's file, copied on that replica's host under a temporary
// name next to the file, where the other host may fetch it: the kept versions
// themselves may lie outside the replica (central backups), which the other host may
// not read.
struct RecentCopy {
  std::string workingDir;
  Path::Path tempPath;
  Props::Props props;
  Osx::ResourceStamp resourceStamp;
  auto fields() { return std::tie(workingDir, tempPath, props, resourceStamp); }
  auto fields() const { return std::tie(workingDir, tempPath, props, resourceStamp); }
};
using RecentCopyArg = std::pair<Path::Path, Fingerprint::FullFingerprint>;
Remote::RootCmd<RecentCopyArg, std::optional<RecentCopy>> copyRecentVersionCmd;

std::optional<RecentCopy> copyRecentVersionLocal(const Fspath::Fspath& root, const Path::Path& localPath,
                                                 const Fingerprint::FullFingerprint& expected) {
  return Util::convertErrorsToTransient("merging files", [&]() -> std::optional<RecentCopy> {
    std::optional<Fspath::Fspath> kept = Stasher::getRecentVersion(root, localPath, expected);
    if (!kept) return std::nullopt;
    auto [dir, name] = Fspath::findWorkingDir(root, localPath);
    Path::Path temp = Os::makeTempPath(dir, name, Update::tempNameTag(root));
    try {
      copyKeptVersion(kept->str(), dir, temp);
    } catch (...) {
      Util::ignoreTransientErrors([&] {
        Util::convertErrorsToTransient("merging files", [&] {
          if (Os::exists(dir, temp)) Os::deleteRecursively(dir, temp);
        });
      });
      throw;
    }
    Fileinfo::Fileinfo info = Fileinfo::query(false, dir, temp);
    return RecentCopy{dir.str(), temp, info.props, Osx::resourceStamp(info.osxInfo)};
  });
}

// Copies the version the archives recorded (fingerprint `recorded`) to WA: the one
// kept with the replica on this host (home), or else the one kept with the other
// replica. The result is the full path to name on the command line: the kept version
// itself when it is on this host, WA when it came from the other.
Lwt::Promise<std::optional<std::string>> fetchArchivedVersion(Root home, Path::Path homePath, Root other,
                                                              Path::Path otherPath, WorkingFiles w,
                                                              Fingerprint::FullFingerprint recorded,
                                                              Uutil::ItemId itemId) {
  std::optional<std::string> here = Util::convertErrorsToTransient("merging files", [&]() -> std::optional<std::string> {
    std::optional<Fspath::Fspath> kept = Stasher::getRecentVersion(home.fspath, homePath, recorded);
    if (!kept) return std::nullopt;
    copyKeptVersion(kept->str(), w.dir, w.wa);
    return kept->str();
  });
  if (here) co_return here;
  Lwt::Promise<std::optional<RecentCopy>> asked =
      copyRecentVersionCmd(other, RecentCopyArg{otherPath, recorded});
  std::optional<RecentCopy> there = co_await asked;
  if (!there) co_return std::nullopt;
  traceLine("The archived version was kept with the other replica only\n");
  Fspath::Fspath remoteDir = Fspath::localString2fspath(there->workingDir);
  std::exception_ptr failed;
  try {
    Lwt::Promise<void> fetched =
        Copy::copyFile(Root{other.host, remoteDir}, there->tempPath, home, w.dir, w.wa, w.wa, Copy::Copy{},
                       there->props, recorded, there->resourceStamp, itemId);
    co_await fetched;
  } catch (...) {
    failed = std::current_exception();
  }
  Lwt::Promise<void> removed = Lwt::catch_([=] { return removeTemporary(other, remoteDir, there->tempPath); },
                                           [](std::exception_ptr) { return Lwt::return_(); });
  co_await removed;
  if (failed) std::rethrow_exception(failed);
  co_return w.full(w.wa);
}

Lwt::Promise<void> recordMerged(Root root1, Root root2, Path::Path path, WorkingFiles w) {
  traceLine("Updating duplia archives to reflect results of merge\n");
  Common::ArchiveFile entry = Util::convertErrorsToTransient("merging files", [&] {
    Fileinfo::Fileinfo info = Fileinfo::query(false, w.dir, w.wa);
    Fingerprint::FullFingerprint fingerprint = Os::fingerprintFile(w.dir, w.wa, info);
    trace([&] { Util::printMessage("New digest is %s\n", Os::fullFingerprintToString(fingerprint).c_str()); });
    Fileinfo::Fileinfo followed = Fileinfo::query(true, w.dir, w.wa);
    return Common::ArchiveFile{info.props, fingerprint, Fileinfo::stampOf(followed), Osx::resourceStamp(info.osxInfo)};
  });
  // WA is a file of this host: another host gets no location for it.
  auto locationFor = [&](const Root& root) -> Update::Location {
    if (!Common::isLocal(root)) return std::nullopt;
    return std::make_pair(w.dir, w.wa);
  };
  Update::Location location1 = locationFor(root1), location2 = locationFor(root2);
  Common::Archive archive = entry;
  Lwt::Promise<void> recorded = runTransaction([=](int id) -> Lwt::Promise<void> {
    Lwt::Promise<Path::Path> first = Update::replaceArchive(root1, path, location1, archive, id, false);
    co_await first;
    Lwt::Promise<Path::Path> second = Update::replaceArchive(root2, path, location2, archive, id, false);
    co_await second;
  });
  co_await recorded;
}

// The merge of path with the working files in the directory of the file of home, the
// replica on this host (replica 1 unless that one is on another host).
Lwt::Promise<void> mergeSteps(Root root1, Root root2, Path::Path path, Uutil::ItemId itemId, UpdateItem update1,
                              UpdateItem update2, MergeDisplay mergeDisplay, WorkingFiles w, Path::Path homePath) {
  bool homeIs1 = Common::isLocal(root1);
  const Root& home = homeIs1 ? root1 : root2;
  const Root& other = homeIs1 ? root2 : root1;
  Common::FileInfos infos = Common::fileInfosOf(update1, update2);
  Util::convertErrorsToTransient("merging files", [&] { removeIfPresent(w, {w.w1, w.w2, w.wa}); });
  Path::Path localPath1 = homePath;
  if (!homeIs1) {
    Lwt::Promise<Path::Path> translated = Update::translatePath(root1, path);
    localPath1 = co_await translated;
  }
  Lwt::Promise<void> copied1 = Copy::copyFile(root1, localPath1, home, w.dir, w.w1, w.name, Copy::Copy{},
                                              infos.props1, infos.fingerprint1, infos.resource1, itemId);
  co_await copied1;
  Path::Path localPath2 = homePath;
  if (homeIs1) {
    Lwt::Promise<Path::Path> translated = Update::translatePath(root2, path);
    localPath2 = co_await translated;
  }
  Lwt::Promise<void> copied2 = Copy::copyFile(root2, localPath2, home, w.dir, w.w2, w.name, Copy::Copy{},
                                              infos.props2, infos.fingerprint2, infos.resource2, itemId);
  co_await copied2;

  std::optional<std::string> archived;
  std::optional<Fingerprint::FullFingerprint> recorded = archivedFingerprint(update1, update2);
  if (!recorded) traceLine("File is new, no current version will be searched");
  if (recorded) {
    Lwt::Promise<std::optional<std::string>> found =
        fetchArchivedVersion(home, homePath, other, homeIs1 ? localPath2 : localPath1, w, *recorded, itemId);
    archived = co_await found;
  }
  Util::convertErrorsToTransient("merging files", [&] { removeIfPresent(w, {w.n1, w.n2, w.na}); });
  auto [before1, before2] = Util::convertErrorsToTransient(
      "merging files", [&] { return std::make_pair(fingerprintOf(w.dir, w.w1), fingerprintOf(w.dir, w.w2)); });

  std::string command = formatMergeCommand(path, w.full(w.w1), w.full(w.w2), archived, w.full(w.n1), w.full(w.n2),
                                           w.full(w.na));
  Trace::log(command + "\n");
  CommandResult result = Util::convertErrorsToTransient("merging files", [&] { return runShellCommand(command, true); });
  std::string output = result.err.empty()   ? result.out
                       : result.out.empty() ? result.err
                                            : result.out + "\n\n" + "Error Output:" + result.err;
  bool exitedNormally = WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
  std::string statusText = exitedNormally ? "" : Util::processStatusText(result.status);
  if (!mergeDisplay(exitedNormally, Util::format("Results of merging %s", Path::toString(path).c_str()),
                    command + "\n\n" + output + "\n\n" + statusText))
    throw Util::Transient("Merge command failed or cancelled by the user");

  std::optional<std::string> forkWarning = Util::convertErrorsToTransient(
      "merging files", [&] { return judgeOutputs(w, path, exitedNormally, before1, before2, recorded, itemId); });

  traceLine("Committing results of merge\n");
  // Both files are checked before either is replaced: an edit made in a replica while
  // the merge program ran (often for minutes, the user at the keyboard) fails the
  // merge with neither replica changed, rather than after the first one was.
  for (const auto& [root, update] : {std::pair{root1, update1}, std::pair{root2, update2}}) {
    Lwt::Promise<void> unchanged = Update::checkNoUpdates(root, path, update);
    co_await unchanged;
  }
  // Whatever the backup preferences, the versions a merge replaces are kept: a merge
  // program's result is only as good as the program. Paths selected by "backup" are
  // kept by the replacement itself.
  for (const auto& [root, local] : {std::pair{root1, localPath1}, std::pair{root2, localPath2}}) {
    if (Stasher::shouldBackup(local)) continue;
    Lwt::Promise<void> kept = Stasher::keepCopyAsBackup(root, local);
    co_await kept;
  }
  Lwt::Promise<void> installed1 = copyMergedFile(w.dir, w.w1, root1, path, infos.props1, update1, itemId);
  co_await installed1;
  Lwt::Promise<void> installed2 = copyMergedFile(w.dir, w.w2, root2, path, infos.props2, update2, itemId);
  co_await installed2;
  if (forkWarning) Util::warning(*forkWarning);
  if (w.exists(w.wa)) {
    Lwt::Promise<void> archivesUpdated = recordMerged(root1, root2, path, w);
    co_await archivesUpdated;
  }
}

// The full path of a replica's file, spelled as its archive spells it.
std::string archivedSpelling(const Root& root, const Path::Path& path) {
  return Fspath::concatToString(root.fspath, Update::translatePathLocal(root.fspath, path));
}

}  // namespace

// ---------------------------------------------------------------- command lines

std::string quoteFileName(const std::string& s) {
  if (Util::osType() == Util::OsType::Win32) return "\"" + s + "\"";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string formatMergeCommand(const Path::Path& path, const std::string& current1, const std::string& current2,
                               const std::optional<std::string>& currentArch, const std::string& new1,
                               const std::string& new2, const std::string& newArch) {
  const std::string& p = Path::toString(path);
  if (!Globals::shouldMerge(path)) throw Util::Transient("'merge' preference not set for " + p);
  std::string templ;
  try {
    templ = Globals::mergeCommand(path);
  } catch (const Util::NotFound&) {
    throw Util::Transient("'merge' preference does not provide a command template for " + p);
  }
  auto quoted = [](const std::string& s) { return [s] { return quoteFileName(s); }; };
  return substitute(
      templ, {
                 {"CURRENTARCHOPT", [&] { return currentArch ? quoteFileName(*currentArch) : std::string(); }},
                 {"CURRENTARCH",
                  [&]() -> std::string {
                    if (!currentArch)
                      throw Util::Transient("No archive found whereas the 'merge' command template expects one");
                    return quoteFileName(*currentArch);
                  }},
                 {"CURRENT1", quoted(current1)},
                 {"CURRENT2", quoted(current2)},
                 {"NEWARCH", quoted(newArch)},
                 {"NEW1", quoted(new1)},
                 {"NEW2", quoted(new2)},
                 {"NEW", quoted(new1)},
                 {"PATH", quoted(p)},
             });
}

std::string formatDiffCommand(const std::string& file1, const std::string& file2) {
  const std::string& templ = diff.get();
  if (templ.find("CURRENT1") == std::string::npos)
    return templ + " " + quoteFileName(file1) + " " + quoteFileName(file2);
  return substitute(templ, {{"CURRENT1", [&] { return quoteFileName(file1); }},
                            {"CURRENT2", [&] { return quoteFileName(file2); }}});
}

// ---------------------------------------------------------------- merge

Lwt::Promise<void> runMerge(Root root1, Root root2, Path::Path path, Uutil::ItemId itemId, UpdateItem update1,
                            UpdateItem update2, MergeDisplay mergeDisplay) {
  if (!Common::isLocal(root1) && !Common::isLocal(root2))
    throw std::logic_error("Files.runMerge: neither root is local");
  trace([&] {
    Util::printMessage("merge path %s between roots %s and %s\n", Path::toString(path).c_str(),
                       Common::rootToString(root1).c_str(), Common::rootToString(root2).c_str());
  });
  // The working files go next to the file of the replica on this host: the merge
  // program runs here.
  const Root& home = Common::isLocal(root1) ? root1 : root2;
  auto [w, homePath] = Util::convertErrorsToTransient("merging files", [&] {
    Path::Path local = Update::translatePathLocal(home.fspath, path);
    auto [dir, name] = Fspath::findWorkingDir(home.fspath, local);
    return std::make_pair(workingFiles(dir, name), local);
  });
  std::exception_ptr failed;
  try {
    Lwt::Promise<void> merged = mergeSteps(root1, root2, path, itemId, update1, update2, mergeDisplay, w, homePath);
    co_await merged;
  } catch (...) {
    failed = std::current_exception();
  }
  if (!keeptempfilesaftermerge.get())
    for (const Path::Path& p : {w.w1, w.w2, w.wa, w.n1, w.n2, w.na})
      Util::ignoreTransientErrors(
          [&] { Util::convertErrorsToTransient("merging files", [&] { removeWorking(w, p); }); });
  if (failed) std::rethrow_exception(failed);
}

// ---------------------------------------------------------------- diff

namespace {

// Where the copy of the other host's version goes for a diff.
struct DiffCopy {
  std::optional<Fspath::Fspath> dir;  // none until the copy is to be made
  Path::Path name;
  void remove() const {
    if (!dir) return;
    Util::ignoreTransientErrors([&] {
      Util::convertErrorsToTransient("diffing files", [&] {
        if (Os::exists(*dir, name)) Os::deleteRecursively(*dir, name);
      });
    });
  }
};

// Copies the remote replica's file next to the local replica's file; the full path of
// the copy.
Lwt::Promise<std::string> fetchForDiff(Root local, Path::Path localPath, Root remote, Path::Path remotePath,
                                       Props::Props props, Fingerprint::FullFingerprint fingerprint,
                                       Osx::ResourceStamp resource, Uutil::ItemId itemId,
                                       std::shared_ptr<DiffCopy> copy) {
  auto [dir, name] = Util::convertErrorsToTransient("diffing files", [&] {
    return Fspath::findWorkingDir(local.fspath, Update::translatePathLocal(local.fspath, localPath));
  });
  copy->dir = dir;
  copy->name = Path::appendToFinalName(name, "#dupliadiff-");
  // A copy left by an earlier diff would stop the exclusive creation below.
  copy->remove();
  Lwt::Promise<Path::Path> translated = Update::translatePath(remote, remotePath);
  Path::Path spelled = co_await translated;
  Lwt::Promise<void> copied =
      Copy::copyFile(remote, spelled, local, dir, copy->name, copy->name, Copy::Copy{},
                     Props::withLength(Props::safeFile(), Props::length(props)), fingerprint, resource, itemId);
  co_await copied;
  co_return Fspath::concatToString(dir, copy->name);
}

Lwt::Promise<void> diffSteps(Root root1, Path::Path path1, UpdateItem update1, Root root2, Path::Path path2,
                             UpdateItem update2, DiffDisplay diffDisplay, Uutil::ItemId itemId,
                             std::shared_ptr<DiffCopy> copy) {
  trace([&] {
    Util::printMessage("diff %s %s %s %s ...\n", Common::rootToString(root1).c_str(), Path::toString(path1).c_str(),
                       Common::rootToString(root2).c_str(), Path::toString(path2).c_str());
  });
  Common::FileInfos infos = Common::fileInfosOf(update1, update2);
  bool local1 = Common::isLocal(root1), local2 = Common::isLocal(root2);
  if (!local1 && !local2) throw std::logic_error("Files.diffFiles: neither root is local");
  std::string file1, file2;
  if (local1 && local2) {
    std::tie(file1, file2) = Util::convertErrorsToTransient(
        "diffing files", [&] { return std::make_pair(archivedSpelling(root1, path1), archivedSpelling(root2, path2)); });
  } else if (local1) {
    file1 = Util::convertErrorsToTransient("diffing files", [&] { return archivedSpelling(root1, path1); });
    Lwt::Promise<std::string> fetched = fetchForDiff(root1, path1, root2, path2, infos.props2, infos.fingerprint2,
                                                     infos.resource2, itemId, copy);
    file2 = co_await fetched;
  } else {
    file2 = Util::convertErrorsToTransient("diffing files", [&] { return archivedSpelling(root2, path2); });
    Lwt::Promise<std::string> fetched = fetchForDiff(root2, path2, root1, path1, infos.props1, infos.fingerprint1,
                                                     infos.resource1, itemId, copy);
    file1 = co_await fetched;
  }
  Util::convertErrorsToTransient("diffing files", [&] {
    std::string command = formatDiffCommand(file1, file2);
    CommandResult result = runShellCommand(command, false);
    diffDisplay(command, result.out);
  });
}

}  // namespace

Lwt::Promise<void> diffFiles(Root root1, Path::Path path1, UpdateItem update1, Root root2, Path::Path path2,
                             UpdateItem update2, DiffDisplay diffDisplay, Uutil::ItemId itemId) {
  auto copy = std::make_shared<DiffCopy>();
  std::exception_ptr failed;
  try {
    Lwt::Promise<void> shown = diffSteps(root1, path1, update1, root2, path2, update2, diffDisplay, itemId, copy);
    co_await shown;
  } catch (...) {
    failed = std::current_exception();
  }
  copy->remove();
  if (failed) std::rethrow_exception(failed);
}

// ---------------------------------------------------------------- listings

std::vector<std::string> listDirectory(const std::string& dir) {
  return Util::convertErrorsToTransient("listing files", [&] {
    Fspath::Fspath canonical = Fspath::canonicalize(dir);
    Fd::DirStream stream(Fd::open(canonical.str(), O_RDONLY | O_DIRECTORY), canonical.str());
    std::vector<std::string> names;
    while (std::optional<std::string_view> n = stream.next()) names.emplace_back(*n);
    std::sort(names.begin(), names.end());
    return names;
  });
}

std::vector<std::string> listMatching(const std::string& dir, const std::string& glob) {
  Rx::Regexp rx = Rx::glob(glob, true);
  std::vector<std::string> names = listDirectory(dir);
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !Rx::matchString(rx, n); }),
              names.end());
  return names;
}

void initMerge() {
  diff = Prefs::createString("diff", "diff -u", "*command for showing differences between files",
                             "The command the interface runs to show the differences of two versions of a "
                             "file. CURRENT1 and CURRENT2 stand for the two files; without them, the two "
                             "file names are added at the end, replica 1's first.");
  keeptempfilesaftermerge = Prefs::createBool("keeptempfilesaftermerge", false, "*", "");
  copyRecentVersionCmd = Remote::declareRootCmd<RecentCopyArg, std::optional<RecentCopy>>(
      "copyRecentVersion", [](Fspath::Fspath root, RecentCopyArg a) {
        return Lwt::wrap([&] { return copyRecentVersionLocal(root, a.first, a.second); });
      });
}

}  // namespace Files
