#include "propagation/Copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "archive/Abort.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/CopyRemote.h"
#include "propagation/Xferhint.h"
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
Fd::Fd openSource(const Fspath::Fspath& fspath, const Path::Path& path) {
  Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Read);
  Fd::Fd in = Dirfd::openAt(loc, O_RDONLY | O_NONBLOCK);
  struct stat st;
  Util::checkSys(::fstat(in.fd(), &st), "fstat", loc.full);
  if (!S_ISREG(st.st_mode)) throw Util::Transient(Util::format("The file %s is not a regular file", loc.full.c_str()));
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

void applyTargetProps(const Fspath::Fspath& fspathTo, const Path::Path& tempPath, const Path::Path& finalPath,
                      const TargetState& targetState, const Props::Props& props) {
  if (std::holds_alternative<Update>(targetState))
    Fileinfo::applyProps(fspathTo, tempPath, Fileinfo::Copy{finalPath}, props);
  else
    Fileinfo::applyProps(fspathTo, tempPath, Fileinfo::Set{Props::defaultFile()}, props);
}

namespace {

void removePartialCopy(const Fspath::Fspath& fspath, const Path::Path& path) {
  Util::ignoreTransientErrors([&] { Os::deleteRecursively(fspath, path); });
}

}  // namespace

void init() {
  rsync = Prefs::createBool("rsync", true, "activate the rsync transfer mode",
                            "When true, a large file that changed in part is sent to the other host as the differences against the "
                            "version already there. With false, changed files are always sent whole, which "
                            "helps only when the difference transfer itself keeps failing.");
  initRemote();
}

void copyLocal(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom, const Fspath::Fspath& fspathTo,
               const Path::Path& tempPath, const Path::Path& finalPath, const TargetState& targetState,
               const Props::Props& props, Uutil::FileSize resourceLength, std::optional<Uutil::ItemId> itemId) {
  Util::convertErrorsToTransient("copying locally", [&] {
    // One file's copy works in two directories: each is opened from its root once.
    Dirfd::Reuse reuse;
    Util::debug("copy", [&] {
      Util::printMessage("copylocal (%s,%s) to (%s, %s)\n", fspathFrom.str().c_str(), pathFrom.str().c_str(),
                         fspathTo.str().c_str(), tempPath.str().c_str());
    });
    if (itemId) Uutil::reportProgress(*itemId, 0, "l");
    auto notify = [&](Uutil::FileSize n) {
      if (!itemId) return;
      Abort::check(*itemId);
      Uutil::reportProgress(*itemId, n, "l");
    };
    {
      Fd::Fd in = openSource(fspathFrom, pathFrom);
      Fd::Fd out = openNewDataFork(fspathTo, tempPath);
      Uutil::copyStream(in.fd(), out.fd(), notify);
      // A failing close can be the first report of a failed write.
      out.close();
      in.close();
    }
    if (resourceLength > 0) {
      Osx::Channel in = Osx::openResourceIn(fspathFrom, pathFrom);
      Osx::Channel out = Osx::openResourceOut(fspathTo, tempPath, resourceLength);
      Uutil::copyStreamBounded(in.fd(), out.fd(), resourceLength, notify);
      out.close();
      in.close();
    }
    applyTargetProps(fspathTo, tempPath, finalPath, targetState, props);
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
    copyLocal(candidateFspath, candidatePath, fspathTo, tempPath, finalPath, targetState, props, resourceLength,
              itemId);
    Fileinfo::Fileinfo info = Fileinfo::query(false, fspathTo, tempPath);
    if (Os::fingerprintFile(fspathTo, tempPath, info) == fingerprint) {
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
    copyLocal(rootFrom.fspath, pathFrom, workingDir, tempPath, finalPath, targetState, props,
              Osx::resourceLength(resourceStamp), itemId);
    Trace::showTimer(timer);
    return Lwt::return_();
  });
}

}  // namespace Copy
