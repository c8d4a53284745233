#include "fs/Dirfd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "startup/Util.h"

namespace Dirfd {

namespace {

std::vector<std::string> roots;
std::set<std::string> written;
std::function<void(const std::string&)> beforeOpen;

// The directories opened last while a scan is under way: chain.dirs[i] is the root
// followed by the first i names.
struct Chain {
  std::string root;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const Fd::Fd>> dirs;
};
int scanScopes = 0;
Chain chain;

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

// The replica root holding fspath+path and the names leading from it to the object.
std::string split(const Fspath::Fspath& fspath, const Path::Path& path, std::vector<std::string>& names) {
  const std::string& f = fspath.str();
  const std::string* best = nullptr;
  for (const std::string& r : roots)
    if (under(f, r) && (!best || r.size() > best->size())) best = &r;
  std::string root = best ? *best : f;
  splitInto(names, std::string_view(f).substr(root.size()));
  splitInto(names, path.str());
  return root;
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

std::shared_ptr<const Fd::Fd> openFresh(const std::string& root, const std::vector<std::string>& names, size_t count) {
  std::shared_ptr<const Fd::Fd> dir = openRoot(root);
  for (size_t i = 0; i < count; ++i) dir = descend(*dir, root, names, i);
  return dir;
}

std::shared_ptr<const Fd::Fd> openCached(const std::string& root, const std::vector<std::string>& names, size_t count) {
  if (chain.dirs.empty() || chain.root != root) {
    chain = Chain{root, {}, {}};
    chain.dirs.push_back(openRoot(root));
  }
  size_t same = 0;
  while (same < count && same < chain.names.size() && chain.names[same] == names[same]) ++same;
  chain.names.resize(same);
  chain.dirs.resize(same + 1);
  for (size_t i = same; i < count; ++i) {
    chain.dirs.push_back(descend(*chain.dirs.back(), root, names, i));
    chain.names.push_back(names[i]);
  }
  return chain.dirs[count];
}

}  // namespace

void addReplicaRoot(const Fspath::Fspath& root) {
  if (std::find(roots.begin(), roots.end(), root.str()) == roots.end()) roots.push_back(root.str());
}

void forgetReplicaRoots() {
  roots.clear();
  chain = Chain{};
}

bool Location::followed() const { return dir && Path::isFollowed(inRoot); }

Location locate(const Fspath::Fspath& fspath, const Path::Path& path, Access access) {
  std::vector<std::string> names;
  std::string root = split(fspath, path, names);
  if (access == Access::Write) written.insert(root);
  Location loc;
  loc.full = Fspath::concatToString(fspath, path);
  loc.inRoot = relativePath(names, names.size());
  if (names.empty()) {
    loc.name = root;
    return loc;
  }
  loc.name = names.back();
  size_t parents = names.size() - 1;
  loc.dir = access == Access::Read && scanScopes > 0 ? openCached(root, names, parents) : openFresh(root, names, parents);
  return loc;
}

void throwLinkInTheWay(const std::string& full) {
  throw Util::Transient(Util::format(
      "%s is a symbolic link where a directory was expected (was it replaced during the run?); it is not followed, "
      "and nothing behind it is read or changed",
      full.c_str()));
}

Fd::Fd openAt(const Location& loc, int flags, mode_t mode) {
  bool noFollow = loc.dir && !loc.followed();
  if (noFollow) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::openat(loc.at(), loc.name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd::Fd(fd);
    if (errno == EINTR) continue;
    int err = errno;
    struct stat st;
    if (noFollow && (err == ELOOP || err == ENOTDIR) &&
        ::fstatat(loc.at(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (flags & O_DIRECTORY) throwLinkInTheWay(loc.full);
      throw Util::Transient(Util::format(
          "%s is a symbolic link where a file was expected (was it replaced during the run?); it is not followed",
          loc.full.c_str()));
    }
    throw Util::SystemError(err, "open", loc.full);
  }
}

Fd::Fd openChildDir(int dirFd, const std::string& name, const std::string& full, int flags) {
  if (beforeOpen) beforeOpen(full);
  int fd = ::openat(dirFd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd::Fd(fd);
  int err = errno;
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    throwLinkInTheWay(full);
  throw Util::SystemError(err, "open", full);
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

ScanScope::ScanScope() { ++scanScopes; }

ScanScope::~ScanScope() {
  if (--scanScopes == 0) chain = Chain{};
}

void setBeforeOpenHook(std::function<void(const std::string&)> hook) { beforeOpen = std::move(hook); }

}  // namespace Dirfd
