// The digests of a local replica's changed large files, taken on a thread of its own
// while the connection to the other host starts, and handed to the scan of that
// replica when it starts.
//
// The thread shares nothing with the loop's thread but this file's Warmup object: it
// reads no preference, archive or table and writes no message. Everything it takes
// from the run (the root, the paths to walk, where the archives are and what their
// first lines say) is computed on the loop's thread before it starts, and what it
// learns (a relative path, the status read before and after the read, the digest) is
// turned into notes on the loop's thread once it has ended.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/Update.h"
#include "archive/UpdateInternal.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "fs/ReadAhead.h"
#include "startup/Globals.h"
#include "startup/Util.h"

namespace Update {

Prefs::Pref<bool> digestwhileconnecting;

namespace {

// The walk holds one open directory per level below where it started; deeper trees
// are left to the scan.
constexpr size_t maxDepth = 64;
// The digests kept wait in memory until the scan starts: a bound for a connection that
// waits long (a password typed slowly) on a tree of many changed large files.
constexpr size_t maxDigests = 4096;
// The archive's second line is read from at most this many bytes of each file.
constexpr size_t firstLinesLimit = 3 * 4096 + 256;
// A change stamped in the clock tick a read starts in could be followed by another
// that leaves the same stamp; such files are left to the scan, which waits it out. The
// margin covers the lag of the file system's coarse clock behind the real one; a
// stamp without sub-second digits may stand for any time up to two seconds later.
constexpr double fineMargin = 0.05;
constexpr double coarseMargin = 2.05;

double seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

bool laterOrEqual(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// What the scan compares of a file, and more: the same file, unchanged.
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

struct Digested {
  std::string path;  // relative to the root, '/' between names
  struct stat status;
  Fingerprint::Fingerprint digest;
};

class Warmup {
 public:
  struct Setup {
    std::string root;
    std::vector<std::string> paths;  // relative, in the order given; "" is the whole replica
    std::string programDir;
    std::string header;      // the archive files' first line
    std::string rootPrefix;  // the beginning of this root's archives' second line
  };
  explicit Warmup(Setup setup) : setup_(std::move(setup)) {}
  ~Warmup() { abandon(); }
  Warmup(const Warmup&) = delete;
  Warmup& operator=(const Warmup&) = delete;

  // False when no thread could be had.
  bool start() {
    sigset_t all, previous;
    if (sigfillset(&all) != 0 || pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    if (pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0)
      throw Util::Fatal("Internal error: the signal mask could not be restored after starting a thread");
    return thread_.joinable();
  }

  const std::string& root() const { return setup_.root; }

  // Ends the walk: the file being read is finished when `needed` says the scan will
  // read it, dropped otherwise. On the loop's thread.
  template <class Needed>
  std::vector<Digested> stop(const Needed& needed) {
    std::optional<std::string> reading;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = Deciding;
      reading = current_;
    }
    bool finish = false;
    if (reading) try {
        finish = needed(*reading);
      } catch (const Util::Transient&) {
      } catch (const Util::SystemError&) {
      } catch (const std::invalid_argument&) {
      }
    state_ = finish ? Finishing : Abandoning;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(done_);
  }

  void waitUntilDone() {
    if (thread_.joinable()) thread_.join();
  }
  void abandon() {
    state_ = Abandoning;
    if (thread_.joinable()) thread_.join();
  }
  // Whether the scan has told the walk how to end.
  bool told() const { return state_ == Finishing || state_ == Abandoning; }
  long kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<long>(done_.size());
  }
  long long bytes() const { return bytes_; }

  static inline std::function<void(long)> blockHook;

 private:
  enum State : int { Running, Deciding, Finishing, Abandoning };
  bool running() const { return state_ == Running && !full_; }

  void run() noexcept {
    try {
      findThreshold();
      for (const std::string& p : setup_.paths) {
        if (!running()) break;
        try {
          walkPath(p);
        } catch (const Util::SystemError&) {
          // A path that is not there, or not a directory on the way: the next one.
        }
      }
    } catch (...) {
      // The scan meets whatever went wrong here again, and reports it.
    }
  }

  // The oldest modification time among this root's archives, whatever the other root.
  // With none found (a first run, or a program directory that cannot be read) every
  // large file qualifies, as every one is digested then.
  void findThreshold() try {
    // This program's own directory, not a replica: by its path.
    Fd::Fd dirFd = Fd::open(setup_.programDir, O_RDONLY | O_DIRECTORY);
    Fd::DirStream dir(std::move(dirFd), setup_.programDir);
    const std::string prefix = Update::kindPrefix(ArchiveKind::MainFile);
    while (std::optional<std::string_view> name = dir.next()) {
      if (!running()) return;
      if (name->size() <= prefix.size() || name->substr(0, prefix.size()) != prefix) continue;
      std::string n(*name);
      try {
        Fd::Fd fd = Fd::openAt(dir.fd(), n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, n);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string head = Fd::readUpTo(fd.get(), firstLinesLimit, n);
        size_t first = head.find('\n');
        if (first == std::string::npos || std::string_view(head).substr(0, first) != setup_.header) continue;
        if (std::string_view(head).substr(first + 1, setup_.rootPrefix.size()) != setup_.rootPrefix) continue;
        if (head.find('\n', first + 1) == std::string::npos) continue;
        if (!threshold_ || !laterOrEqual(st.st_mtim, *threshold_)) threshold_ = st.st_mtim;
      } catch (const Util::SystemError&) {
      }
    }
  } catch (const Util::SystemError&) {
  }

  bool changedSinceArchive(const struct stat& st) const {
    return !threshold_ || laterOrEqual(st.st_mtim, *threshold_) || laterOrEqual(st.st_ctim, *threshold_);
  }

  void walkPath(const std::string& path) {
    // The root by its canonical path, as the scan reaches it; everything below it
    // through descriptors, never through a link.
    Fd::Fd dir = Fd::open(setup_.root, O_RDONLY | O_DIRECTORY);
    if (path.empty()) return walkTree(std::move(dir), path);
    std::string_view rest = path;
    for (;;) {
      size_t slash = rest.find('/');
      std::string name(rest.substr(0, slash));
      if (slash == std::string_view::npos) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode))
          walkTree(Fd::openAt(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, name), path);
        else
          consider(dir.get(), name, path, st);
        return;
      }
      dir = Fd::openAt(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, name);
      rest.remove_prefix(slash + 1);
    }
  }

  // Depth first, holding one listing per level: memory follows the depth, not the size.
  void walkTree(Fd::Fd top, const std::string& path) {
    struct Level {
      Fd::DirStream dir;
      std::string path;
    };
    std::vector<Level> levels;
    levels.push_back({Fd::DirStream(std::move(top), path), path});
    while (!levels.empty()) {
      if (!running()) return;
      Level& level = levels.back();
      std::optional<std::string_view> next;
      try {
        next = level.dir.next();
      } catch (const Util::SystemError&) {
      }
      if (!next) {
        levels.pop_back();
        continue;
      }
      if (Os::isTempName(*next)) continue;
      std::string name(*next);
      struct stat st {};
      if (::fstatat(level.dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = joined(level.path, name);
      if (S_ISDIR(st.st_mode)) {
        if (levels.size() >= maxDepth) continue;
        int fd = ::openat(level.dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        levels.push_back({Fd::DirStream(Fd::Fd(fd), child), child});
      } else {
        consider(level.dir.fd(), name, child, st);
      }
    }
  }

  void consider(int dirFd, const std::string& name, const std::string& path, const struct stat& before) {
    if (!S_ISREG(before.st_mode) || before.st_size < warmupLargeFile || !changedSinceArchive(before)) return;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    // Only the change time is always the file system's own clock (a modification time
    // may have been set to anything).
    const bool fine = before.st_ctim.tv_nsec != 0;
    const double changed = std::max(seconds(before.st_mtim), seconds(before.st_ctim));
    if (seconds(now) < changed + (fine ? fineMargin : coarseMargin)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = path;
    }
    std::optional<Fingerprint::Fingerprint> digest = read(dirFd, name, before);
    std::lock_guard<std::mutex> lock(mutex_);
    current_.reset();
    if (!digest) return;
    done_.push_back({path, before, std::move(*digest)});
    full_ = done_.size() >= maxDigests;
  }

  // The digest of the file as `before` describes it, when it stayed so throughout.
  // Read as the scan reads a large file, ahead of the digest on a thread of its own, so
  // that a digest the scan waits for comes no later than its own would.
  std::optional<Fingerprint::Fingerprint> read(int dirFd, const std::string& name, const struct stat& before) {
    int raw = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return std::nullopt;
    Fd::Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !sameStatus(st, before)) return std::nullopt;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Fingerprint::Hasher hasher;
    long long total = 0;
    long blocks = 0;
    bool dropped = false;
    try {
      ReadAhead::each(
          fd.get(), 0, name,
          [&](const unsigned char* data, size_t n) {
            total += static_cast<long long>(n);
            bytes_ += static_cast<long long>(n);
            // A file that grows is changing: its status after would show it anyway.
            if (total > before.st_size) return !(dropped = true);
            hasher.add(data, n);
            if (blockHook) blockHook(++blocks);
            // A piece is under a millisecond of digest: a file the scan turns out not to
            // need holds it up no longer than that.
            if (state_ == Abandoning) return !(dropped = true);
            return true;
          },
          static_cast<std::uint64_t>(before.st_size) >= ReadAhead::worthIt);
    } catch (const Util::SystemError&) {
      return std::nullopt;
    }
    if (dropped || total != before.st_size) return std::nullopt;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !sameStatus(after, before)) return std::nullopt;
    // Still the file at that name (not one renamed over it meanwhile).
    if (::fstatat(dirFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !sameStatus(after, before))
      return std::nullopt;
    return hasher.finish();
  }

  const Setup setup_;
  std::optional<struct timespec> threshold_;  // none: no archive, every large file qualifies
  std::atomic<int> state_{Running};
  bool full_ = false;  // the walk's own: enough digests wait already
  std::atomic<long long> bytes_{0};
  std::mutex mutex_;
  std::optional<std::string> current_;  // guarded by mutex_
  std::vector<Digested> done_;          // guarded by mutex_
  std::thread thread_;
};

std::unique_ptr<Warmup> warmup;
WarmupStats stats;
// What the scan of the warm-up's root was handed, to forget what it did not use.
std::string notedRoot;
std::vector<Path::Path> notedPaths;
long usedBefore = 0;

void endAtExit() { warmup.reset(); }

// The paths the scan will walk, as the start-up will have them: a final "*" expands
// to the names in the directory above it, so that directory is walked.
std::vector<std::string> walkedPaths(const std::vector<Path::Path>& paths) {
  std::vector<Path::Path> walked;
  for (const Path::Path& p : paths) {
    std::optional<Name::Name> last = Path::lastComponent(p);
    walked.push_back(last && last->str() == "*" ? Path::parent(p) : p);
  }
  if (walked.empty()) walked.push_back(Path::empty());
  std::vector<std::string> out;
  for (const Path::Path& p : Globals::mergePaths(std::move(walked))) out.push_back(Path::toString(p));
  return out;
}

}  // namespace

void startWarmup(const Fspath::Fspath& root, const std::vector<Path::Path>& paths) {
  if (!digestwhileconnecting.get() || stats.started) return;
  Warmup::Setup setup;
  try {
    setup.root = root.str();
    setup.paths = walkedPaths(paths);
    setup.programDir = Os::programDir().str();
    setup.header = formatHeader();
    setup.rootPrefix = "Archive for root " + thisRootNameQuietly(root) + " synchronizing roots ";
    // The digest library is set up here, before the thread: its clean-up at exit then
    // comes after the one that ends the thread.
    Fingerprint::ofString("");
  } catch (const Util::Transient&) {
    return;
  } catch (const Util::Fatal&) {
    // A malformed rootalias rule: the start-up reports it in its place.
    return;
  }
  static const bool registered = std::atexit(endAtExit) == 0;
  if (!registered) return;
  // In place before the thread starts: the thread's test hook asks it.
  warmup = std::make_unique<Warmup>(std::move(setup));
  if (!warmup->start()) {
    warmup.reset();
    return;
  }
  stats = WarmupStats{};
  stats.started = true;
  Util::debug("warmup", [&] { Util::printMessage("digesting changed large files of %s while connecting\n", root.str().c_str()); });
}

void takeWarmup(const Fspath::Fspath& fspath, const std::function<bool(const Path::Path&)>& needed) {
  if (!warmup || warmup->root() != fspath.str()) return;
  std::vector<Digested> done = warmup->stop([&](const std::string& p) { return needed(Path::fromString(p)); });
  stats.bytes = warmup->bytes();
  warmup.reset();
  stats.digested = static_cast<long>(done.size());
  notedRoot = fspath.str();
  notedPaths.clear();
  for (Digested& d : done) {
    try {
      Path::Path path = Path::fromString(d.path);
      struct stat now {};
      if (!Dirfd::lstatAt(Dirfd::locate(fspath, path, Dirfd::Access::Read), now) || !sameStatus(now, d.status))
        continue;
      Fileinfo::Fileinfo info = Fileinfo::ofStatus(now, fspath, path);
      if (info.kind != Fileinfo::FileKind::FILE || !std::holds_alternative<Osx::NoRess>(info.osxInfo.resource))
        continue;
      Os::noteReadDigest(fspath, path, info, Fingerprint::FullFingerprint{d.digest, Fingerprint::dummy});
      notedPaths.push_back(std::move(path));
    } catch (const Util::Transient&) {
    } catch (const Util::SystemError&) {
    } catch (const std::invalid_argument&) {
    }
  }
  stats.noted = static_cast<long>(notedPaths.size());
  usedBefore = Os::notedDigestsUsed();
  Util::debug("warmup", [&] {
    Util::printMessage("%ld files (%lld bytes read) digested while connecting, %ld of them noted\n", stats.digested,
                       stats.bytes, stats.noted);
  });
}

void dropWarmupNotes(const Fspath::Fspath& fspath) {
  if (notedPaths.empty() || notedRoot != fspath.str()) return;
  // Nothing else notes a digest while a scan runs: every note used meanwhile was one of these.
  stats.used = Os::notedDigestsUsed() - usedBefore;
  Util::debug("warmup", [&] { Util::printMessage("%ld of them used by the scan\n", stats.used); });
  for (const Path::Path& p : notedPaths) Os::forgetWrittenDigest(fspath, p);
  notedPaths.clear();
  notedPaths.shrink_to_fit();
}

WarmupStats warmupStats() {
  WarmupStats s = stats;
  if (warmup) {
    s.digested = warmup->kept();
    s.bytes = warmup->bytes();
  }
  return s;
}

void waitForWarmup() {
  if (warmup) warmup->waitUntilDone();
}

void setWarmupBlockHook(std::function<void(long)> hook) { Warmup::blockHook = std::move(hook); }

bool warmupStopRequested() { return warmup && warmup->told(); }

void forgetWarmup() {
  warmup.reset();
  stats = WarmupStats{};
  notedPaths.clear();
}

void initWarmupPrefs() {
  digestwhileconnecting = Prefs::createBool(
      "digestwhileconnecting", true, "*digest changed large local files while connecting to the server",
      "When one root is remote, the large files of the local replica that changed since the last run are read "
      "and digested while the connection to the server starts, so that update detection finds their digests "
      "ready. Set it to false to have update detection read them itself.");
}

}  // namespace Update
