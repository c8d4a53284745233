#include "propagation/Copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "archive/Abort.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/CopyRemote.h"
#include "propagation/Xferhint.h"
#include "remote/Workers.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Copy {

Prefs::Pref<bool> rsync;

namespace {

// Some file systems refuse O_EXCL; 524 is the kernel's internal "not supported"
// code, which a few of them leak to user space.
constexpr int unidentifiedNotSupported = 524;

}  // namespace

// Opened without blocking, so that a pipe put in the file's place since the scan
// cannot hang the run.
Fd::Fd openSource(const Fspath::Fspath& fspath, const Path::Path& path, Uutil::FileSize* size) {
  Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
  Fd::Fd in = Dirfd::openAt(loc, O_RDONLY | O_NONBLOCK);
  struct stat st;
  Util::checkSys(::fstat(in.fd(), &st), "fstat", loc.full);
  if (!S_ISREG(st.st_mode)) throw Util::Transient(Util::format("The file %s is not a regular file", loc.full.c_str()));
  if (size) *size = st.st_size;
  int flags = Util::checkSys(::fcntl(in.fd(), F_GETFL), "fcntl", loc.full);
  Util::checkSys(::fcntl(in.fd(), F_SETFL, flags & ~O_NONBLOCK), "fcntl", loc.full);
  return in;
}

// The temporary file is new: never an object that was there before, never through a
// link. Where the file system refuses O_EXCL, an existing object is refused after the
// open instead: only an empty regular file with no other name is taken over.
Fd::Fd openNewDataFork(const Fspath::Fspath& fspath, const Path::Path& path) {
  Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
  int fd = ::openat(loc.at(), loc.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd::Fd(fd);
  if (Util::osType() != Util::OsType::Unix || (errno != EOPNOTSUPP && errno != unidentifiedNotSupported))
    Util::throwSystemError("open", loc.full);
  Fd::Fd out = Fd::openAt(loc.at(), loc.name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, loc.full);
  struct stat st;
  Util::checkSys(::fstat(out.fd(), &st), "fstat", loc.full);
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1)
    throw Util::Transient(Util::format("The temporary file %s exists already", loc.full.c_str()));
  return out;
}

namespace {

Fileinfo::PropsAction targetPropsAction(const Path::Path& finalPath, const TargetState& targetState) {
  if (std::holds_alternative<Update>(targetState)) return Fileinfo::Copy{finalPath};
  return Fileinfo::Set{Props::defaultFile()};
}

}  // namespace

void applyTargetProps(const Fspath::Fspath& fspathTo, const Path::Path& tempPath, const Path::Path& finalPath,
                      const TargetState& targetState, const Props::Props& props) {
  Fileinfo::applyProps(fspathTo, tempPath, targetPropsAction(finalPath, targetState), props);
}

namespace {

void removePartialCopy(const Fspath::Fspath& fspath, const Path::Path& path) {
  Os::forgetWrittenDigest(fspath, path);
  Util::ignoreTransientErrors([&] { Os::deleteRecursively(fspath, path); });
}

constexpr size_t copyBlock = 256 * 1024;
// Between two progress reports (and abort checks) of a copy on the loop's thread.
constexpr Uutil::FileSize reportEvery = 1 << 20;
// One task of a copy on a worker thread: large enough that handing it over costs
// nothing, small enough that progress shows and an abort stops a large file early.
constexpr Uutil::FileSize workerStep = 8 << 20;

// One fork's bytes on their way from one descriptor to the other, digested as they
// pass: the copy is checked against the bytes it wrote, not by reading the file
// again. Used by one thread at a time and touching nothing shared, so that a worker
// may run its steps; errors are the raw system errors.
struct ForkCopy {
  Fd::Fd in, out;
  Uutil::FileSize remaining;  // < 0: up to the end of the input
  Fingerprint::Hasher digest;
  bool finished = false;

  ForkCopy(Fd::Fd in, Fd::Fd out, Uutil::FileSize length) : in(std::move(in)), out(std::move(out)), remaining(length) {
    finished = remaining == 0;
  }

  // Copies at most `most` bytes; the number copied.
  Uutil::FileSize step(Uutil::FileSize most) {
    // One block per thread, not per copy: hundreds of copies may be under way at once.
    thread_local std::unique_ptr<char[]> buffer(new char[copyBlock]);
    Uutil::FileSize done = 0;
    while (!finished && done < most) {
      size_t wanted = copyBlock;
      if (remaining >= 0 && remaining < static_cast<Uutil::FileSize>(wanted)) wanted = static_cast<size_t>(remaining);
      size_t n = Fd::readSome(in.fd(), buffer.get(), wanted, "");
      if (n == 0) {
        finished = true;
        break;
      }
      Fd::writeAll(out.fd(), buffer.get(), n, "");
      digest.add(buffer.get(), n);
      done += static_cast<Uutil::FileSize>(n);
      if (remaining >= 0 && (remaining -= static_cast<Uutil::FileSize>(n)) == 0) finished = true;
    }
    return done;
  }

  // Closes the input; the output stays open, for its properties to be set on it.
  Fingerprint::Fingerprint finishInput() {
    in.close();
    return digest.finish();
  }
  // Closes both ends (a failing close can be the first report of a failed write).
  Fingerprint::Fingerprint close() {
    out.close();
    return finishInput();
  }
};

// The error of a copy step, as a copy on the loop's thread reports it.
[[noreturn]] void rethrowStepError() {
  Util::convertErrorsToTransient("readWrite", [] { throw; });
  throw std::logic_error("Copy: a step error was not converted");
}

// Runs a fork copy to its end on this thread, reporting progress.
void runHere(ForkCopy& c, const std::function<void(Uutil::FileSize)>& notify) {
  while (!c.finished) {
    Uutil::FileSize n;
    try {
      n = c.step(reportEvery);
    } catch (...) {
      rethrowStepError();
    }
    if (n > 0) notify(n);
  }
}

void debugCopy(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom, const Fspath::Fspath& fspathTo,
               const Path::Path& tempPath) {
  Util::debug("copy", [&] {
    Util::printMessage("copylocal (%s,%s) to (%s, %s)\n", fspathFrom.str().c_str(), pathFrom.str().c_str(),
                       fspathTo.str().c_str(), tempPath.str().c_str());
  });
}

std::function<void(Uutil::FileSize)> progressOf(std::optional<Uutil::ItemId> itemId) {
  return [itemId](Uutil::FileSize n) {
    if (!itemId) return;
    Abort::check(*itemId);
    Uutil::reportProgress(*itemId, n, "l");
  };
}

// The resource fork, the properties and the check against what the archive will
// record, once the data fork is copied (its input closed, its output `out` still
// open: the properties are set on it). A digest that is not the one expected means
// that the source is not the version scanned: it changed since, or during the copy.
Fingerprint::FullFingerprint finishCopy(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom,
                                        const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                        const Path::Path& finalPath, const TargetState& targetState,
                                        const Props::Props& props, Uutil::FileSize resourceLength,
                                        std::optional<Uutil::ItemId> itemId, Fd::Fd& out,
                                        Fingerprint::Fingerprint data, const Fingerprint::FullFingerprint* expected) {
  Fingerprint::FullFingerprint copied{std::move(data), Fingerprint::dummy};
  if (resourceLength > 0) {
    ForkCopy c(Osx::openResourceIn(fspathFrom, pathFrom), Osx::openResourceOut(fspathTo, tempPath, resourceLength),
               resourceLength);
    runHere(c, progressOf(itemId));
    copied.resource = c.close();
  }
  Fileinfo::Fileinfo written =
      Fileinfo::applyPropsOpen(out.fd(), fspathTo, tempPath, targetPropsAction(finalPath, targetState), props);
  out.close(Fspath::concatToString(fspathTo, tempPath));
  if (expected) {
    if (expected->data != Fingerprint::dummy && !(copied == *expected))
      throw Util::Transient(
          Util::format("The file %s\nhas been modified during synchronization: transfer aborted",
                       Fspath::concatToString(fspathFrom, pathFrom).c_str()));
    if (expected->data != Fingerprint::dummy) Os::noteWrittenDigest(fspathTo, tempPath, written, copied);
  }
  return copied;
}

// A local copy whose data fork is copied by worker threads, step by step (unless the
// file is small); everything else (opening, progress, properties, checks) stays on the
// loop's thread.
Lwt::Promise<void> copyOnWorkers(Fspath::Fspath fspathFrom, Path::Path pathFrom, Fspath::Fspath fspathTo,
                                 Path::Path tempPath, Path::Path finalPath, TargetState targetState, Props::Props props,
                                 Uutil::FileSize resourceLength, Uutil::ItemId itemId,
                                 Fingerprint::FullFingerprint expected) {
  const std::string where = "copying locally";
  const auto notify = progressOf(itemId);
  // A small file is copied here from start to end, in one scope that opens each of its
  // two directories once; a larger one is handed to the workers.
  std::shared_ptr<ForkCopy> data = Util::convertErrorsToTransient(where, [&]() -> std::shared_ptr<ForkCopy> {
    Dirfd::Reuse reuse;
    debugCopy(fspathFrom, pathFrom, fspathTo, tempPath);
    Uutil::reportProgress(itemId, 0, "l");
    Uutil::FileSize size = 0;
    Fd::Fd in = openSource(fspathFrom, pathFrom, &size);
    auto c = std::make_shared<ForkCopy>(std::move(in), openNewDataFork(fspathTo, tempPath), -1);
    if (size >= Workers::worthHandingOver && Workers::threads() > 0) return c;
    runHere(*c, notify);
    Fingerprint::Fingerprint digest = c->finishInput();
    finishCopy(fspathFrom, pathFrom, fspathTo, tempPath, finalPath, targetState, props, resourceLength, itemId, c->out,
               std::move(digest), &expected);
    return nullptr;
  });
  if (!data) co_return;
  while (!data->finished) {
    Lwt::Promise<Uutil::FileSize> step = Workers::run([data] { return data->step(workerStep); });
    Uutil::FileSize n = 0;
    try {
      n = co_await step;
    } catch (...) {
      Util::convertErrorsToTransient(where, [] { rethrowStepError(); });
    }
    Util::convertErrorsToTransient(where, [&] {
      if (n > 0) notify(n);
    });
  }
  Util::convertErrorsToTransient(where, [&] {
    Dirfd::Reuse reuse;
    Fingerprint::Fingerprint digest = data->finishInput();
    finishCopy(fspathFrom, pathFrom, fspathTo, tempPath, finalPath, targetState, props, resourceLength, itemId,
               data->out, std::move(digest), &expected);
  });
}

}  // namespace

void init() {
  rsync = Prefs::createBool("rsync", true, "activate the rsync transfer mode",
                            "When true, a large file that changed in part is sent to the other host as the differences against the "
                            "version already there. With false, changed files are always sent whole, which "
                            "helps only when the difference transfer itself keeps failing.");
  initRemote();
}

Fingerprint::FullFingerprint copyLocal(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom,
                                       const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                       const Path::Path& finalPath, const TargetState& targetState,
                                       const Props::Props& props, Uutil::FileSize resourceLength,
                                       std::optional<Uutil::ItemId> itemId,
                                       const Fingerprint::FullFingerprint* expected) {
  return Util::convertErrorsToTransient("copying locally", [&] {
    // One file's copy works in two directories: each is opened from its root once.
    Dirfd::Reuse reuse;
    debugCopy(fspathFrom, pathFrom, fspathTo, tempPath);
    if (itemId) Uutil::reportProgress(*itemId, 0, "l");
    Fd::Fd in = openSource(fspathFrom, pathFrom);
    ForkCopy data(std::move(in), openNewDataFork(fspathTo, tempPath), -1);
    runHere(data, progressOf(itemId));
    Fingerprint::Fingerprint digest = data.finishInput();
    return finishCopy(fspathFrom, pathFrom, fspathTo, tempPath, finalPath, targetState, props, resourceLength, itemId,
                      data.out, std::move(digest), expected);
  });
}

bool tryCopyMovedFile(const Fspath::Fspath& fspathTo, const Path::Path& tempPath, const Path::Path& finalPath,
                      const TargetState& targetState, const Props::Props& props,
                      const Fingerprint::FullFingerprint& fingerprint, Uutil::FileSize resourceLength,
                      Uutil::ItemId itemId) {
  Util::debug("xferhint", [&] {
    Util::printMessage("tryCopyMovedFile: -> %s /%s/\n", Fspath::concatToString(fspathTo, tempPath).c_str(),
                       Os::fullFingerprintToString(fingerprint).c_str());
  });
  std::optional<Xferhint::Location> candidate = Xferhint::lookup(fingerprint);
  if (!candidate) return false;
  const Fspath::Fspath& candidateFspath = candidate->first;
  const Path::Path& candidatePath = candidate->second;
  Util::debug("xferhint", [&] {
    Util::printMessage("tryCopyMovedFile: found match at %s,%s. Try local copying\n", candidateFspath.str().c_str(),
                       candidatePath.str().c_str());
  });
  try {
    Fingerprint::FullFingerprint copied = copyLocal(candidateFspath, candidatePath, fspathTo, tempPath, finalPath,
                                                    targetState, props, resourceLength, itemId);
    if (copied == fingerprint) {
      Os::noteWrittenDigest(fspathTo, tempPath, Fileinfo::query(false, fspathTo, tempPath), copied);
      Util::debug("xferhint", [] { Util::printMessage("tryCopyMoveFile: success.\n"); });
      Xferhint::insertEntry({fspathTo, tempPath}, fingerprint);
      return true;
    }
    Util::debug("xferhint", [] { Util::printMessage("tryCopyMoveFile: candidate file modified!"); });
  } catch (const Util::Transient& e) {
    // An abort of the item is not the candidate's fault.
    if (Abort::isAbortError(e)) {
      removePartialCopy(fspathTo, tempPath);
      throw;
    }
    Util::debug("xferhint", [&] { Util::printMessage("tryCopyMovedFile: failed local copy [%s]", e.text().c_str()); });
  }
  Xferhint::deleteEntry(*candidate);
  removePartialCopy(fspathTo, tempPath);
  return false;
}

Lwt::Promise<void> copyFile(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo, Fspath::Fspath workingDir,
                            Path::Path tempPath, Path::Path finalPath, TargetState targetState, Props::Props props,
                            Fingerprint::FullFingerprint fingerprint, Osx::ResourceStamp resourceStamp,
                            Uutil::ItemId itemId) {
  return Lwt::apply([&]() -> Lwt::Promise<void> {
    Util::debug("copy", [&] {
      Util::printMessage("copyRegFile(%s,%s) -> (%s,%s,%s,%s,%s)\n", Common::rootToString(rootFrom).c_str(),
                         pathFrom.str().c_str(), Common::rootToString(rootTo).c_str(), workingDir.str().c_str(),
                         tempPath.str().c_str(), finalPath.str().c_str(),
                         Os::fullFingerprintToString(fingerprint).c_str());
    });
    Trace::Timer timer = Trace::startTimer("Transmitting file");
    if (!Common::isLocal(rootFrom) || !Common::isLocal(rootTo)) {
      Lwt::Promise<void> sent = copyBetweenHosts(rootFrom, pathFrom, rootTo, workingDir, tempPath, finalPath,
                                                 targetState, props, fingerprint, resourceStamp, itemId);
      return Lwt::bind(sent, [timer] {
        Trace::showTimer(timer);
        return Lwt::return_();
      });
    }
    Lwt::Promise<void> copied = copyOnWorkers(rootFrom.fspath, pathFrom, workingDir, tempPath, finalPath,
                                              targetState, props, Osx::resourceLength(resourceStamp), itemId,
                                              fingerprint);
    return Lwt::bind(copied, [timer] {
      Trace::showTimer(timer);
      return Lwt::return_();
    });
  });
}

}  // namespace Copy
