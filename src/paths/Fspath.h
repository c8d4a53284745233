// Fspath: an absolute path on the local host's file system (/home/u/replica, D:/work,
// //server/share/dir).
//
// Contract:
// - Separators are '/'. No trailing '/' unless the whole string is a root directory:
//   "/", on a Windows host also a drive root ("D:/") or a share root ("//host/share/",
//   always with its trailing slash).
// - Built only by localString2fspath (which normalises) and canonicalize (which also
//   resolves the working directory); the other operations keep the invariant.
// - Compared and hashed as plain bytes.
// - canonicalize fails with Util::Fatal; findWorkingDir with Util::Transient; a bad
//   argument of localString2fspath, appleDouble or resourceFork throws
//   std::invalid_argument; stat, lstat and openDirectory throw Util::SystemError.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "paths/Path.h"

namespace Fspath {

class Fspath;
Fspath localString2fspath(std::string_view s);

class Fspath {
 public:
  const std::string& str() const noexcept { return s_; }
  friend bool operator==(const Fspath&, const Fspath&) = default;
  friend std::strong_ordering operator<=>(const Fspath&, const Fspath&) = default;

 private:
  explicit Fspath(std::string s) : s_(std::move(s)) {}
  friend struct Builder;
  std::string s_;
};

inline const std::string& toString(const Fspath& f) { return f.str(); }

// On Windows: backslashes to slashes, "//host/share" gets its trailing slash. Roots are
// kept as they are; trailing slashes are removed from anything else ("///" gives "/").
// std::invalid_argument "Os.localString2fspath" on the empty string.
Fspath localString2fspath(std::string_view s);

// The canonical absolute form of a root typed by the user ("." when absent or empty),
// found by changing into it; a directory that does not exist yet is named through its
// parent. Fatal "Cannot find canonical name ..." when neither works.
Fspath canonicalize(const std::optional<std::string>& s);

// The file the path designates under this fspath.
Fspath concat(const Fspath& f, const Path::Path& p);
std::string concatToString(const Fspath& f, const Path::Path& p);
Fspath child(const Fspath& f, std::string_view name);

bool isRootDirectory(std::string_view s);

// The directory in which the file at f/p lives (after following symbolic links when the
// path is followed) and the file's one-component path there.
std::pair<Fspath, Path::Path> findWorkingDir(const Fspath& f, const Path::Path& p);

// The distinctive tails of two roots, for showing them side by side:
// /home/a/x and /home/b/x give a/x and b/x.
std::pair<std::string, std::string> differingParts(const Fspath& a, const Fspath& b);

// dir/._name, the companion file holding Macintosh metadata.
Fspath appleDouble(const Fspath& f);
// f/..namedfork/rsrc.
Fspath resourceFork(const Fspath& f);

// stat follows symbolic links, lstat does not (on a Windows host they are the same).
struct stat stat(const Fspath& f);
struct stat lstat(const Fspath& f);

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;
DirHandle openDirectory(const Fspath& f);

struct Hash {
  std::size_t operator()(const Fspath& f) const { return std::hash<std::string>()(f.str()); }
};

}  // namespace Fspath

template <>
struct std::hash<Fspath::Fspath> {
  std::size_t operator()(const Fspath::Fspath& f) const { return std::hash<std::string>()(f.str()); }
};
