#include "fs/Dirfd.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <set>
#include <unordered_map>
#include <vector>

#include "startup/Util.h"

namespace Dirfd {

namespace {

std::vector<std::string> roots;
std::set<std::string> written;
std::function<void(const std::string&)> beforeOpen;

// The directories opened last in one root while a Reuse scope is open: dirs[i] is the
// root followed by the first i names (empty for a level opened together with a
// deeper one).
struct Chain {
  std::string root;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const Fd::Fd>> dirs;
  std::string joinedNames;  // names joined by '/': the path of dirs.back() in the root
};
// Per thread: the two replicas may be scanned at once, each on its own thread.
thread_local int reuseScopes = 0;
thread_local std::vector<Chain> chains;  // one per root (a copy alternates between two)

std::string heldKey(const std::string& root, std::string_view inRoot) {
  std::string key;
  key.reserve(root.size() + 1 + inRoot.size());
  key += root;
  key += '\0';
  key += inRoot;
  return key;
}

// The same key for a lookup, in storage this thread reuses: each file copied looks up
// its two directories.
const std::string& lookupKey(const std::string& root, std::string_view inRoot) {
  thread_local std::string key;
  key.assign(root);
  key += '\0';
  key += inRoot;
  return key;
}

}  // namespace

// One held directory, shared by the holds on it.
struct HeldDir {
  std::string root, inRoot;
  int holders = 0;
  bool stale = false;                 // moved or removed since: serves no more
  std::shared_ptr<const Fd::Fd> dir;  // when open, also in openHeld
  std::list<HeldDir*>::iterator inOpen;
};

namespace {

// The live holds by heldKey, and those whose descriptor is open, most recently used
// first.
thread_local std::unordered_map<std::string, HeldDir*> held;
thread_local std::list<HeldDir*> openHeld;

void closeHeld(HeldDir& e) {
  if (!e.dir) return;
  openHeld.erase(e.inOpen);
  e.dir.reset();
}

std::string joined(const std::string& root, const std::vector<std::string>& names, size_t count) {
  std::string s = root;
  for (size_t i = 0; i < count; ++i) {
    if (s.empty() || s.back() != '/') s += '/';
    s += names[i];
  }
  return s;
}

bool under(const std::string& f, const std::string& root) {
  if (f.size() < root.size() || f.compare(0, root.size(), root) != 0) return false;
  return f.size() == root.size() || root.back() == '/' || f[root.size()] == '/';
}

void splitInto(std::vector<std::string>& out, std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) out.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// The replica root holding fspath.
const std::string& rootOf(const Fspath::Fspath& fspath) {
  const std::string& f = fspath.str();
  const std::string* best = nullptr;
  for (const std::string& r : roots)
    if (under(f, r) && (!best || r.size() > best->size())) best = &r;
  return best ? *best : f;
}

// The path of fspath+path relative to the root holding fspath.
std::string inRootOf(const std::string& root, const Fspath::Fspath& fspath, const Path::Path& path) {
  std::string_view rest = std::string_view(fspath.str()).substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return path.str();
  std::string s;
  s.reserve(rest.size() + 1 + path.str().size());
  s += rest;
  if (!Path::isEmpty(path)) {
    s += '/';
    s += path.str();
  }
  return s;
}

Path::Path relativePath(const std::vector<std::string>& names, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += '/';
    s += names[i];
  }
  return Path::fromString(s);
}

std::shared_ptr<const Fd::Fd> openRoot(const std::string& root) {
  return std::make_shared<const Fd::Fd>(Fd::open(root, O_PATH | O_DIRECTORY));
}

// Opens names[i] below `parent` as a directory, never through a link that `follow`
// does not select.
std::shared_ptr<const Fd::Fd> descend(const Fd::Fd& parent, const std::string& root,
                                      const std::vector<std::string>& names, size_t i) {
  std::string full = joined(root, names, i + 1);
  int fd = ::openat(parent.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::make_shared<const Fd::Fd>(fd);
  int err = errno;
  struct stat st;
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(parent.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    if (!Path::isFollowed(relativePath(names, i + 1))) throwLinkInTheWay(full);
    return std::make_shared<const Fd::Fd>(Fd::openAt(parent.get(), names[i], O_PATH | O_DIRECTORY, 0, full));
  }
  throw Util::SystemError(err, "open", full);
}

// The directory of names[0..end) below `from`, the directory of names[0..begin). One
// openat2 call refusing every link does it where the kernel has the call; the walk
// one component at a time is the answer to its refusal, since only the walk tells a
// link that `follow` selects from one that stops the operation.
std::shared_ptr<const Fd::Fd> openBelow(const Fd::Fd& from, const std::string& root,
                                        const std::vector<std::string>& names, size_t begin, size_t end) {
  if (end - begin > 1) {
    std::string rest = names[begin];
    for (size_t i = begin + 1; i < end; ++i) rest += '/' + names[i];
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, from.get(), rest.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::make_shared<const Fd::Fd>(static_cast<int>(fd));
  }
  std::shared_ptr<const Fd::Fd> dir = descend(from, root, names, begin);
  for (size_t i = begin + 1; i < end; ++i) dir = descend(*dir, root, names, i);
  return dir;
}

std::shared_ptr<const Fd::Fd> openFresh(const std::string& root, const std::vector<std::string>& names, size_t count) {
  std::shared_ptr<const Fd::Fd> dir = openRoot(root);
  return count == 0 ? dir : openBelow(*dir, root, names, 0, count);
}

// The descriptor of a held directory `parent` of root, or null when it is not held.
std::shared_ptr<const Fd::Fd> heldDir(const std::string& root, std::string_view parent) {
  auto it = held.find(lookupKey(root, parent));
  if (it == held.end()) return nullptr;
  HeldDir& e = *it->second;
  if (e.dir) {
    openHeld.splice(openHeld.begin(), openHeld, e.inOpen);
    return e.dir;
  }
  std::vector<std::string> names;
  splitInto(names, parent);
  std::shared_ptr<const Fd::Fd> dir = openFresh(root, names, names.size());
  if (openHeld.size() >= heldOpenLimit) closeHeld(*openHeld.back());
  e.dir = dir;
  openHeld.push_front(&e);
  e.inOpen = openHeld.begin();
  return dir;
}

Chain& chainOf(const std::string& root) {
  for (Chain& c : chains)
    if (c.root == root) return c;
  if (chains.size() >= 4) chains.clear();  // more roots than a run has: start again
  chains.push_back(Chain{root, {}, {openRoot(root)}, {}});
  return chains.back();
}

std::shared_ptr<const Fd::Fd> openCached(const std::string& root, std::string_view parent) {
  Chain& chain = chainOf(root);
  // Most calls are for the entries of the directory opened last.
  if (chain.joinedNames == parent) return chain.dirs.back();
  std::vector<std::string> names;
  splitInto(names, parent);
  size_t same = 0;
  while (same < names.size() && same < chain.names.size() && chain.names[same] == names[same]) ++same;
  // Levels opened in one call have no descriptor of their own: start from the deepest
  // one that has.
  while (!chain.dirs[same]) --same;
  chain.names.resize(same);
  chain.dirs.resize(same + 1);
  if (same < names.size()) {
    try {
      std::shared_ptr<const Fd::Fd> dir = openBelow(*chain.dirs[same], root, names, same, names.size());
      chain.dirs.resize(names.size());
      chain.dirs.push_back(std::move(dir));
      chain.names = std::move(names);
    } catch (...) {
      chains.clear();
      throw;
    }
  }
  chain.joinedNames = parent;
  return chain.dirs.back();
}

}  // namespace

void addReplicaRoot(const Fspath::Fspath& root) {
  if (std::find(roots.begin(), roots.end(), root.str()) == roots.end()) roots.push_back(root.str());
}

void forgetReplicaRoots() {
  roots.clear();
  chains.clear();
}

bool Location::followed() const { return dir && Path::isFollowed(Path::fromString(inRoot)); }

Location locate(const Fspath::Fspath& fspath, const Path::Path& path, Access access) {
  const std::string& root = rootOf(fspath);
  if (access == Access::Write) written.insert(root);
  Location loc;
  loc.full = Fspath::concatToString(fspath, path);
  loc.inRoot = inRootOf(root, fspath, path);
  if (loc.inRoot.empty()) {
    loc.name = root;
    return loc;
  }
  size_t slash = loc.inRoot.rfind('/');
  std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(loc.inRoot).substr(0, slash);
  loc.name = loc.inRoot.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!held.empty() && (loc.dir = heldDir(root, parent))) return loc;
  if (reuseScopes > 0) {
    loc.dir = openCached(root, parent);
  } else {
    std::vector<std::string> names;
    splitInto(names, parent);
    loc.dir = openFresh(root, names, names.size());
  }
  return loc;
}

void throwLinkInTheWay(const std::string& full) {
  throw Util::Transient(Util::format(
      "%s is a symbolic link where a directory was expected (was it replaced during the run?); it is not followed, "
      "and nothing behind it is read or changed",
      full.c_str()));
}

Fd::Fd openAt(const Location& loc, int flags, mode_t mode) {
  return openAt(loc.at(), loc.name, loc.full, loc.dir && !loc.followed(), flags, mode);
}

Fd::Fd openAt(int dirFd, const std::string& name, const std::string& full, bool noFollow, int flags, mode_t mode) {
  if (noFollow) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd::Fd(fd);
    if (errno == EINTR) continue;
    int err = errno;
    struct stat st;
    if (noFollow && (err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (flags & O_DIRECTORY) throwLinkInTheWay(full);
      throw Util::Transient(Util::format(
          "%s is a symbolic link where a file was expected (was it replaced during the run?); it is not followed",
          full.c_str()));
    }
    throw Util::SystemError(err, "open", full);
  }
}

Fd::Fd openChildDir(int dirFd, const std::string& name, const std::string& full, int flags) {
  if (beforeOpen) beforeOpen(full);
  return openDirIn(dirFd, name, full, false, flags);
}

Fd::Fd openDirIn(int dirFd, const std::string& name, const std::string& full, bool followed, int flags) {
  int fd;
  do fd = ::openat(dirFd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd::Fd(fd);
  int err = errno;
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    if (!followed) throwLinkInTheWay(full);
    return Fd::openAt(dirFd, name, flags | O_DIRECTORY, 0, full);
  }
  throw Util::SystemError(err, "open", full);
}

int chmodAt(int dirFd, const char* name, mode_t mode, int flags) {
#if defined(__linux__)
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture
#endif
  static std::atomic<bool> kernelHasIt{true};
  if (flags == AT_SYMLINK_NOFOLLOW && kernelHasIt.load(std::memory_order_relaxed)) {
    long rc = ::syscall(SYS_fchmodat2, dirFd, name, mode, flags);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    kernelHasIt.store(false, std::memory_order_relaxed);
  }
#endif
  return ::fchmodat(dirFd, name, mode, flags);
}

bool lstatAt(const Location& loc, struct stat& st) {
  if (::fstatat(loc.at(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  Util::throwSystemError("lstat", loc.full);
}

void flushWritten() {
  std::set<std::string> roots = std::move(written);
  written.clear();
  for (const std::string& root : roots) {
    Util::debug("fsync", [&] { Util::printMessage("syncfs %s\n", root.c_str()); });
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that went away holds nothing left to flush.
    if (fd < 0 && errno == ENOENT) continue;
    Fd::Fd dir(Util::checkSys(fd, "open", root));
    Util::checkSys(::syncfs(dir.get()), "syncfs", root);
  }
}

void forgetWritten() { written.clear(); }

Reuse::Reuse() {
  // A scope starts from a fresh walk: nothing opened before it is trusted.
  if (reuseScopes++ == 0) chains.clear();
}

Reuse::~Reuse() {
  if (--reuseScopes == 0) chains.clear();
}

void forgetReused() { chains.clear(); }

void forgetBelow(const Fspath::Fspath& fspath, const Path::Path& path) {
  chains.clear();
  if (held.empty()) return;
  const std::string& root = rootOf(fspath);
  std::string gone = inRootOf(root, fspath, path);
  for (auto it = held.begin(); it != held.end();) {
    HeldDir& e = *it->second;
    bool below = e.root == root && (gone.empty() || (e.inRoot.compare(0, gone.size(), gone) == 0 &&
                                                     (e.inRoot.size() == gone.size() || e.inRoot[gone.size()] == '/')));
    if (!below) {
      ++it;
      continue;
    }
    e.stale = true;
    closeHeld(e);
    it = held.erase(it);
  }
}

Hold::Hold(const Fspath::Fspath& fspath, const Path::Path& path) {
  const std::string& root = rootOf(fspath);
  std::string inRoot = inRootOf(root, fspath, path);
  std::string key = heldKey(root, inRoot);
  auto it = held.find(key);
  if (it == held.end()) it = held.emplace(std::move(key), new HeldDir{root, std::move(inRoot), 0, false, nullptr, {}}).first;
  entry_ = it->second;
  ++entry_->holders;
}

Hold::Hold(Hold&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Hold gone(std::move(*this));
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Hold::~Hold() {
  if (!entry_ || --entry_->holders > 0) return;
  closeHeld(*entry_);
  if (!entry_->stale) held.erase(heldKey(entry_->root, entry_->inRoot));
  delete entry_;
}

size_t heldOpen() { return openHeld.size(); }

void setBeforeOpenHook(std::function<void(const std::string&)> hook) { beforeOpen = std::move(hook); }

}  // namespace Dirfd
