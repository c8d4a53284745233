#include "propagation/Copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/Abort.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Md5Lanes.h"
#include "fs/Os.h"
#include "propagation/CopyRemote.h"
#include "propagation/Xferhint.h"
#include "remote/Lwt_unix.h"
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

// The two opens, in the directory a caller located: any thread may make them.
//
// Opened without blocking, so that a pipe put in the file's place since the scan
// cannot hang the run.
Fd::Fd openSourceIn(int dirFd, const std::string& name, const std::string& full, bool noFollow,
                    Uutil::FileSize* size) {
  Fd::Fd in = Dirfd::openAt(dirFd, name, full, noFollow, O_RDONLY | O_NONBLOCK);
  struct stat st;
  Util::checkSys(::fstat(in.fd(), &st), "fstat", full);
  if (!S_ISREG(st.st_mode)) throw Util::Transient(Util::format("The file %s is not a regular file", full.c_str()));
  if (size) *size = st.st_size;
  // The only status flag the open set is O_NONBLOCK: clearing every one of them is
  // clearing it, without first asking which are set.
  Util::checkSys(::fcntl(in.fd(), F_SETFL, 0), "fcntl", full);
  return in;
}

namespace {

// The temporary file is new: never an object that was there before, never through a
// link. Where the file system refuses O_EXCL (`unixHost`: a Unix one), an existing
// object is refused after the open instead: only an empty regular file with no other
// name is taken over.
Fd::Fd openNewIn(int dirFd, const std::string& name, const std::string& full, bool unixHost) {
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd::Fd(fd);
  if (!unixHost || (errno != EOPNOTSUPP && errno != unidentifiedNotSupported)) Util::throwSystemError("open", full);
  Fd::Fd out = Fd::openAt(dirFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, full);
  struct stat st;
  Util::checkSys(::fstat(out.fd(), &st), "fstat", full);
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1)
    throw Util::Transient(Util::format("The temporary file %s exists already", full.c_str()));
  return out;
}

}  // namespace

Fd::Fd openSource(const Fspath::Fspath& fspath, const Path::Path& path, Uutil::FileSize* size) {
  Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
  return openSourceIn(loc.at(), loc.name, loc.full, loc.dir && !loc.followed(), size);
}

Fd::Fd openNewDataFork(const Fspath::Fspath& fspath, const Path::Path& path) {
  Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
  return openNewIn(loc.at(), loc.name, loc.full, Util::osType() == Util::OsType::Unix);
}

Fd::Fd openNewDataForkIn(int dirFd, const std::string& name, const std::string& full, bool unixHost) {
  return openNewIn(dirFd, name, full, unixHost);
}

namespace {

Fileinfo::PropsAction targetPropsAction(const Path::Path& finalPath, const TargetState& targetState) {
  if (std::holds_alternative<Update>(targetState)) return Fileinfo::Copy{finalPath};
  return Fileinfo::Set{Props::defaultFile()};
}

}  // namespace

Fileinfo::Fileinfo applyTargetPropsOpen(int fd, const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                        const Path::Path& finalPath, const TargetState& targetState,
                                        const Props::Props& props) {
  return Fileinfo::applyPropsOpen(fd, fspathTo, tempPath, targetPropsAction(finalPath, targetState), props);
}

Fileinfo::PropsPlan planTargetPropsOpen(const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                        const Path::Path& finalPath, const TargetState& targetState,
                                        const Props::Props& props) {
  return Fileinfo::planPropsOpen(fspathTo, tempPath, targetPropsAction(finalPath, targetState), props);
}

namespace {

void removePartialCopy(const Fspath::Fspath& fspath, const Path::Path& path) {
  Os::forgetWrittenDigest(fspath, path);
  Util::ignoreTransientErrors([&] { Os::deleteRecursively(fspath, path); });
}

std::function<void(const std::string&)>& afterDataCopied() {
  static std::function<void(const std::string&)> hook;
  return hook;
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
  // Where the bytes are kept instead of digested as they pass, for a batch of copies
  // to digest together (Md5Lanes.h) once they are all written.
  std::string* kept = nullptr;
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
      size_t old = kept ? kept->size() : 0;
      // Within the room reserved for the length scanned and the read that finds the end.
      if (kept && kept->capacity() > old) wanted = std::min(wanted, kept->capacity() - old);
      if (kept) kept->resize(old + wanted);
      char* block = kept ? kept->data() + old : buffer.get();
      size_t n = Fd::readSome(in.fd(), block, wanted, "");
      if (kept) kept->resize(old + n);
      if (n == 0) {
        finished = true;
        break;
      }
      Fd::writeAll(out.fd(), block, n, "");
      if (!kept) digest.add(block, n);
      done += static_cast<Uutil::FileSize>(n);
      if (remaining >= 0 && (remaining -= static_cast<Uutil::FileSize>(n)) == 0) finished = true;
    }
    return done;
  }

  // From here on, what passes is digested at once, after what was kept.
  void stopKeeping() {
    if (!kept) return;
    digest.add(kept->data(), kept->size());
    std::string().swap(*kept);
    kept = nullptr;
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

// The check of a copy against what the archive will record for it. A digest that is
// not the one expected means that the source is not the version scanned: it changed
// since, or during the copy. The digest of the copy as written is noted, so that its
// check does not read it again.
void checkCopied(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom, const Fspath::Fspath& fspathTo,
                 const Path::Path& tempPath, const Fileinfo::Fileinfo& written,
                 const Fingerprint::FullFingerprint& copied, const Fingerprint::FullFingerprint& expected) {
  if (expected.data == Fingerprint::dummy) return;
  if (!(copied == expected))
    throw Util::Transient(Util::format("The file %s\nhas been modified during synchronization: transfer aborted",
                                       Fspath::concatToString(fspathFrom, pathFrom).c_str()));
  Os::noteWrittenDigest(fspathTo, tempPath, written, copied);
}

// The resource fork, the properties and the check, once the data fork is copied (its
// input closed, its output `out` still open: the properties are set on it).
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
  Fileinfo::Fileinfo written = applyTargetPropsOpen(out.fd(), fspathTo, tempPath, finalPath, targetState, props);
  out.close(Fspath::concatToString(fspathTo, tempPath));
  if (expected) checkCopied(fspathFrom, pathFrom, fspathTo, tempPath, written, copied, *expected);
  return copied;
}

const std::string copyingLocally = "copying locally";

// A local copy of a file's data whose steps worker threads make: the first step opens
// both files, each copies up to workerStep bytes, and the last sets the properties on
// the new file, reads its status back and closes it. What the steps need was found on
// the loop's thread beforehand (both directories, through the holds of the copy;
// whether a link there is followed; the calls that set the properties), and what they
// give back is checked there after: a step touches nothing shared.
struct WorkerCopy {
  Dirfd::Location from, to;
  bool fromNoFollow = true, unixHost = true;
  Props::OpenCalls calls;
  std::optional<ForkCopy> data;
  Fingerprint::Fingerprint digest;
  // The data of a copy made in a batch, kept for the batch to digest (digestKept).
  std::string kept;
  bool digestPending = false;
  struct stat written {};
  // The source's own status once its last byte was read (sourceSeen), for the check
  // that it did not change during the copy: a look the loop's thread need not take.
  struct stat sourceAfter {};
  bool sourceSeen = false;
  bool finished = false;
  // What the last step did: the bytes it copied, or its failure and what it was
  // doing then (the text its system error is converted with).
  Uutil::FileSize copied = 0;
  std::exception_ptr failed;
  const char* operation = nullptr;

  // One step; never throws. A copy `keeping` its data leaves its digest to the batch
  // it is part of, when the step finishes it.
  void run(bool keeping = false) {
    try {
      copied = 0;
      operation = copyingLocally.c_str();
      // After the interrupt key, copies queued behind others do not start: the loop
      // would only delete what they wrote, while the user waits for the end.
      Abort::checkAll();
      copied = step(keeping);
    } catch (...) {
      failed = std::current_exception();
    }
  }

 private:
  Uutil::FileSize step(bool keeping) {
    operation = copyingLocally.c_str();
    if (!data) {
      Uutil::FileSize size = 0;
      Fd::Fd in = openSourceIn(from.at(), from.name, from.full, fromNoFollow, keeping ? &size : nullptr);
      data.emplace(std::move(in), openNewIn(to.at(), to.name, to.full, unixHost), -1);
      if (keeping) {
        kept.reserve(static_cast<size_t>(size) + 1);
        data->kept = &kept;
      }
    }
    operation = "readWrite";
    Uutil::FileSize n = data->step(workerStep);
    if (!data->finished) {
      // A file grown past a step since the scan goes on alone, digested as it is copied.
      data->stopKeeping();
      return n;
    }
    digestPending = data->kept != nullptr;
    if (digestPending)
      data->in.close();
    else
      digest = data->finishInput();
    Props::makeOpenCalls(data->out.fd(), calls, operation);
    operation = "querying file information";
    Util::checkSys(::fstat(data->out.fd(), &written), "fstat", to.full);
    operation = copyingLocally.c_str();
    data->out.close(to.full);
    if (const auto& hook = afterDataCopied()) hook(from.full);
    // A failed look is left to the loop's thread, which reports it as its own would be.
    sourceSeen = ::fstatat(from.at(), from.name.c_str(), &sourceAfter, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(sourceAfter.st_mode);
    finished = true;
    return n;
  }
};

// Small copies go to the workers together: one task makes a batch of them one after
// the other, so that handing a copy over and waking the loop for its result are paid
// once a batch, not once a file (most files of a tree are small). A batch is handed
// over when it is full, or at the loop's next turn. Loop's thread only.
constexpr Uutil::FileSize batchBytes = 4 << 20;
constexpr Uutil::FileSize batchedFileLimit = 1 << 20;  // a larger file's first step goes alone

struct Batch {
  std::vector<std::pair<std::shared_ptr<WorkerCopy>, Lwt::Promise<void>>> copies;
  Uutil::FileSize bytes = 0;
};
std::shared_ptr<Batch> openBatch;

// The digests of the copies a batch made whole, side by side; the kept data goes.
void digestKept(Batch& batch) {
  std::vector<WorkerCopy*> pending;
  std::vector<std::string_view> data;
  for (auto& copy : batch.copies) {
    WorkerCopy& c = *copy.first;
    if (!c.digestPending) continue;
    pending.push_back(&c);
    data.push_back(c.kept);
  }
  std::vector<std::string> digests = Md5Lanes::digests(data);
  for (size_t i = 0; i < pending.size(); ++i) {
    pending[i]->digest = std::move(digests[i]);
    pending[i]->digestPending = false;
    std::string().swap(pending[i]->kept);
  }
}

void handOver(std::shared_ptr<Batch> batch) {
  if (openBatch == batch) openBatch.reset();
  // Batches into one directory one after the other: creating files there is serial in
  // the kernel anyway. Their digests are not: the next batch into the directory starts
  // while this one's are computed.
  auto lane = reinterpret_cast<std::uintptr_t>(batch->copies.front().first->to.dir.get());
  Lwt::Promise<void> ran = Workers::run(
      lane, [batch] { for (auto& copy : batch->copies) copy.first->run(true); }, [batch] { digestKept(*batch); });
  // Each copy's own promise, woken in the order the copies came, as one task each would be.
  Lwt::detach(Lwt::bind(ran, [batch] {
    for (auto& copy : batch->copies) Lwt::wakeup(copy.second);
    return Lwt::return_();
  }));
}

Lwt::Promise<void> runBatched(std::shared_ptr<WorkerCopy> c, Uutil::FileSize size) {
  if (!openBatch) {
    openBatch = std::make_shared<Batch>();
    openBatch->copies.reserve(batchFiles);
    Lwt::detach(Lwt::bind(Lwt_unix::sleep_for(0), [batch = openBatch] {
      if (openBatch == batch) handOver(batch);
      return Lwt::return_();
    }));
  }
  Lwt::Promise<void> done = Lwt::wait<void>();
  openBatch->copies.emplace_back(std::move(c), done);
  openBatch->bytes += size;
  if (openBatch->copies.size() >= batchFiles || openBatch->bytes >= batchBytes) handOver(openBatch);
  return done;
}

// The copy of fspathFrom+pathFrom to fspathTo+tempPath, checked against `expected`:
// on the workers where nothing but descriptors is involved (a data fork alone, with
// properties that are all set on the descriptor), on this thread otherwise. Gives the
// source's status after the copy, when a worker read it.
Lwt::Promise<std::optional<Fileinfo::Fileinfo>> copyOnWorkers(Fspath::Fspath fspathFrom, Path::Path pathFrom,
                                                              Fspath::Fspath fspathTo, Path::Path tempPath,
                                                              Path::Path finalPath, TargetState targetState,
                                                              Props::Props props, Uutil::FileSize resourceLength,
                                                              Uutil::ItemId itemId,
                                                              Fingerprint::FullFingerprint expected) {
  const auto notify = progressOf(itemId);
  Fileinfo::PropsPlan plan;
  std::shared_ptr<WorkerCopy> c = Util::convertErrorsToTransient(copyingLocally, [&]() -> std::shared_ptr<WorkerCopy> {
    bool unixHost = Util::osType() == Util::OsType::Unix;
    if (resourceLength > 0 || !unixHost) return nullptr;
    // Both directories are found in one scope that opens each of them once.
    Dirfd::Reuse reuse;
    plan = Fileinfo::planPropsOpen(fspathTo, tempPath, targetPropsAction(finalPath, targetState), props);
    if (!plan.calls.onDescriptor) return nullptr;
    debugCopy(fspathFrom, pathFrom, fspathTo, tempPath);
    Uutil::reportProgress(itemId, 0, "l");
    auto c = std::make_shared<WorkerCopy>();
    c->from = Dirfd::locate(fspathFrom, pathFrom, Dirfd::Access::Read);
    c->fromNoFollow = c->from.dir && !c->from.followed();
    c->to = Dirfd::locate(fspathTo, tempPath, Dirfd::Access::Write);
    c->unixHost = unixHost;
    c->calls = std::move(plan.calls);
    return c;
  });
  if (!c) {
    copyLocal(fspathFrom, pathFrom, fspathTo, tempPath, finalPath, targetState, props, resourceLength, itemId,
              &expected);
    co_return std::nullopt;
  }
  // The length scanned: a file that grew since takes more steps, each on its own.
  Uutil::FileSize size = Props::length(props);
  for (bool first = true; !c->finished; first = false) {
    Lwt::Promise<void> ran =
        first && size <= batchedFileLimit ? runBatched(c, size) : Workers::run([c] { c->run(); });
    co_await ran;
    Util::convertErrorsToTransient(copyingLocally, [&] {
      if (c->failed)
        Util::convertErrorsToTransient(c->operation, [&] { std::rethrow_exception(std::exchange(c->failed, nullptr)); });
      if (c->copied > 0) notify(c->copied);
    });
  }
  Util::convertErrorsToTransient(copyingLocally, [&] {
    Fileinfo::Fileinfo written = Fileinfo::checkPropsOpen(fspathTo, tempPath, plan.props, c->written);
    checkCopied(fspathFrom, pathFrom, fspathTo, tempPath, written, {c->digest, Fingerprint::dummy}, expected);
  });
  if (!c->sourceSeen) co_return std::nullopt;
  co_return Fileinfo::ofStatus(c->sourceAfter, fspathFrom, pathFrom);
}

}  // namespace

void setAfterDataCopiedHook(std::function<void(const std::string&)> hook) { afterDataCopied() = std::move(hook); }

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
    if (const auto& hook = afterDataCopied()) hook(Fspath::concatToString(fspathFrom, pathFrom));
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
  Lwt::Promise<std::optional<Fileinfo::Fileinfo>> copied =
      copyFileSeen(std::move(rootFrom), std::move(pathFrom), std::move(rootTo), std::move(workingDir),
                   std::move(tempPath), std::move(finalPath), std::move(targetState), std::move(props),
                   std::move(fingerprint), std::move(resourceStamp), itemId);
  return Lwt::bind(copied, [](const std::optional<Fileinfo::Fileinfo>&) { return Lwt::return_(); });
}

Lwt::Promise<std::optional<Fileinfo::Fileinfo>> copyFileSeen(Common::Root rootFrom, Path::Path pathFrom,
                                                             Common::Root rootTo, Fspath::Fspath workingDir,
                                                             Path::Path tempPath, Path::Path finalPath,
                                                             TargetState targetState, Props::Props props,
                                                             Fingerprint::FullFingerprint fingerprint,
                                                             Osx::ResourceStamp resourceStamp, Uutil::ItemId itemId) {
  using Seen = std::optional<Fileinfo::Fileinfo>;
  return Lwt::apply([&]() -> Lwt::Promise<Seen> {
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
        return Lwt::return_(Seen());
      });
    }
    // What this call was given is moved on: one copy per file, not two.
    Uutil::FileSize resourceLength = Osx::resourceLength(resourceStamp);
    Lwt::Promise<Seen> copied =
        copyOnWorkers(std::move(rootFrom.fspath), std::move(pathFrom), std::move(workingDir), std::move(tempPath),
                      std::move(finalPath), std::move(targetState), std::move(props), resourceLength, itemId,
                      std::move(fingerprint));
    if (!Trace::timers.get()) return copied;
    return Lwt::bind(copied, [timer](Seen seen) {
      Trace::showTimer(timer);
      return Lwt::return_(std::move(seen));
    });
  });
}

}  // namespace Copy
