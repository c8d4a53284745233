/*
 * Turns strings from the user or from links into normalised local paths, and splits, combines,
 * stats and opens them. Outside text goes through localString2fspath; concat, child and the
 * companion-file functions extend an already normalised string through Builder, without checking
 * it again. canonicalize finds the real location by changing into it, so it briefly moves the
 * process-wide working directory, and relative paths used by other threads meanwhile would resolve
 * elsewhere. findWorkingDir instead follows links textually and splits the result into a directory
 * and a name.
 */
#include "paths/Fspath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "paths/Fileutil.h"
#include "startup/Util.h"

namespace Fspath {

// Reaches the private constructor of Fspath. Nothing is checked here, so the caller must pass a
// string that already has '/' separators and no trailing slash unless it is a root.
struct Builder {
  static Fspath make(std::string s) { return Fspath(std::move(s)); }
};

namespace {

bool windows() { return Util::osType() == Util::OsType::Win32; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "//" host "/" share, with or without the share's trailing slash.
bool isShare(std::string_view s, bool withTrailingSlash) {
  // "//host/share" passes only without the flag and "//host/share/" only with it; "//host/" and
  // "//host/share/x" pass in neither form.
  if (s.size() < 2 || s[0] != '/' || s[1] != '/') return false;
  s.remove_prefix(2);
  size_t host = s.find('/');
  if (host == 0 || host == std::string_view::npos) return false;
  s.remove_prefix(host + 1);
  size_t share = s.find('/');
  if (withTrailingSlash) return share != 0 && share != std::string_view::npos && share == s.size() - 1;
  return !s.empty() && share == std::string_view::npos;
}

// A drive letter, a colon, a slash and one more component without a slash.
bool isDriveChild(std::string_view s) {
  return s.size() >= 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/' &&
         s.find('/', 3) == std::string_view::npos;
}

bool isAbsoluteString(std::string_view s) {
  if (!windows()) return !s.empty() && s[0] == '/';
  // With a drive letter a slash must still follow: "D:/x" is absolute, while "D:x" is relative to
  // that drive's current directory.
  if (s.size() >= 2 && isLetter(s[0]) && s[1] == ':') s.remove_prefix(2);
  return !s.empty() && (s[0] == '/' || s[0] == '\\');
}

// The directory a name is looked up in, for a string without trailing slashes.
std::string parentDirectory(const std::string& s) {
  // dirname would cut "D:/work" to "D:", which means the drive's current directory; keeping three
  // characters gives the root "D:/".
  if (windows() && isDriveChild(s)) return s.substr(0, 3);
  return Fileutil::dirname(s);
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE) Util::throwSystemError("getcwd", "");
    buffer.resize(buffer.size() * 2);
  }
}

// The working directory reached by changing into dir, the current one restored after.
std::string directoryReachedBy(const std::string& dir, const std::string& home) {
  // A failure here carries dir as its argument, which is how canonicalize tells "cannot enter"
  // from a failure to read or restore the working directory.
  Util::checkSys(chdir(dir.c_str()), "chdir", dir);
  std::string reached;
  try {
    reached = currentDirectory();
  } catch (...) {
    // The old directory is restored before the error travels on; if restoring fails too, that
    // error replaces the first.
    Util::checkSys(chdir(home.c_str()), "chdir", home);
    throw;
  }
  Util::checkSys(chdir(home.c_str()), "chdir", home);
  return reached;
}

std::optional<std::string> readLink(const std::string& s) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink(s.c_str(), buffer.data(), buffer.size());
    // Any failure ends the search, whether s is an ordinary file, is missing or cannot be read.
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without reporting it and adds no terminator. A completely filled
    // buffer may therefore hold a cut target, so it is doubled and read again.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool isRootDirectory(std::string_view s) {
  if (s == "/") return true;
  if (!windows()) return false;
  if (s.size() == 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/') return true;
  return isShare(s, true);
}

Fspath localString2fspath(std::string_view input) {
  std::string s(input);
  if (windows()) {
    s = Fileutil::toForwardSlashes(s);
    // The slash must be added before the root test, so that a share counts as a root and keeps it.
    if (isShare(s, false)) s += '/';
  }
  // Roots leave before trailing slashes are removed, which would turn "D:/" into "D:".
  if (isRootDirectory(s)) return Builder::make(std::move(s));
  if (s.empty()) throw std::invalid_argument("Os.localString2fspath");
  s = Fileutil::removeTrailingSlashes(s);
  return Builder::make(s.empty() ? std::string("/") : std::move(s));
}

Fspath canonicalize(const std::optional<std::string>& arg) {
  std::string s = arg && !arg->empty() ? *arg : std::string(".");
  return Util::convertErrorsToFatal("canonizing path", [&]() -> Fspath {
    // Must be read before any chdir, as both attempts below return to it.
    std::string home = currentDirectory();
    try {
      return localString2fspath(directoryReachedBy(s, home));
    } catch (const Util::SystemError& e1) {
      // Only a failure to enter the directory itself leads to the parent; the
      // others (reading or restoring the working directory) are reported as they are.
      if (e1.function() != "chdir" || e1.argument() != s) throw;
      std::string m1 = Util::systemMessage(e1.code());
      std::string s1 = windows() ? Fileutil::toForwardSlashes(s) : s;
      // A root has no parent to fall back on.
      if (isRootDirectory(s1))
        throw Util::Fatal(
            Util::format("Cannot find canonical name of root directory %s\n(%s)", s1.c_str(), m1.c_str()));
      std::string parent = parentDirectory(s1);
      std::string reached;
      try {
        reached = directoryReachedBy(parent, home);
      } catch (const Util::SystemError& e2) {
        if (e2.function() != "chdir" || e2.argument() != parent) throw;
        throw Util::Fatal(Util::format(
            "Cannot find canonical name of %s: unable to cd either to it\n\n(%s)\nor to its parent %s\n(%s)",
            s1.c_str(), m1.c_str(), parent.c_str(), Util::systemMessage(e2.code()).c_str()));
      }
      // Only the last component may be missing: with /home/u present, /home/u/new gives
      // /home/u/new, but /home/u/x/new fails when x is absent.
      Fspath result = localString2fspath(reached);
      std::string base = Fileutil::basename(s1);
      return base.empty() ? result : child(result, base);
    }
  });
}

// Built in one allocation: the full path of each file copied is made several times.
std::string concatToString(const Fspath& f, const Path::Path& p) {
  if (Path::isEmpty(p)) return f.str();
  // A root already ends in '/', so "/" and a/b give "/a/b", while "/home/u" and a/b give
  // "/home/u/a/b". In the reserve below the flag counts as 0 or 1.
  bool slash = !isRootDirectory(f.str());
  std::string s;
  s.reserve(f.str().size() + slash + p.str().size());
  s += f.str();
  if (slash) s += '/';
  s += p.str();
  return s;
}

Fspath concat(const Fspath& f, const Path::Path& p) {
  if (Path::isEmpty(p)) return f;
  return Builder::make(concatToString(f, p));
}

// The name is appended unchecked; a slash at its end would break the Fspath invariant.
Fspath child(const Fspath& f, std::string_view name) {
  if (isRootDirectory(f.str())) return Builder::make(f.str() + std::string(name));
  return Builder::make(f.str() + "/" + std::string(name));
}

std::pair<Fspath, Path::Path> findWorkingDir(const Fspath& f, const Path::Path& p) {
  std::string a = concatToString(f, p);
  std::string s = a;
  if (Path::isFollowed(p)) {
    int followed = 0;
    while (std::optional<std::string> target = readLink(s)) {
      // One hundred links are followed and the next one fails, which also ends cycles such as a ->
      // b -> a.
      if (followed == 100) throw Util::Transient(Util::format("Too many symbolic links from %s", a.c_str()));
      // A relative target is resolved from the link's own directory: /r/l pointing to ../x
      // continues at /r/../x.
      s = isAbsoluteString(*target) ? *target : Fileutil::join(Fileutil::dirname(s), *target);
      ++followed;
    }
  }
  if (isRootDirectory(s)) throw Util::Transient(Util::format("The path %s is a root directory", a.c_str()));
  // A link target may end in '/', and basename would then give "." instead of the name.
  s = Fileutil::removeTrailingSlashes(s);
  std::string base = Fileutil::basename(s);
  Path::Path name;
  try {
    name = Path::fromString(base);
  } catch (const std::invalid_argument&) {
    // A link whose target ends in "." or ".." names a directory by a detour; there is
    // no file name to put next to it.
    throw Util::Transient(Util::format("The path %s leads to %s, which has no file name", a.c_str(), s.c_str()));
  }
  std::pair<Fspath, Path::Path> result(localString2fspath(parentDirectory(s)), std::move(name));
  Util::debug("fspath", [&] {
    Util::printMessage("Os.findWorkingDir(%s,%s) = (%s,%s)\n", f.str().c_str(), p.str().c_str(),
                       result.first.str().c_str(), result.second.str().c_str());
  });
  return result;
}

std::pair<std::string, std::string> differingParts(const Fspath& a, const Fspath& b) {
  const std::string& s1 = a.str();
  const std::string& s2 = b.str();
  if (isRootDirectory(s1) || isRootDirectory(s2)) return {s1, s2};
  // k: distance from the ends of the first differing position.
  size_t k = 0;
  while (k < s1.size() && k < s2.size() && s1[s1.size() - 1 - k] == s2[s2.size() - 1 - k]) ++k;
  // Widens the common ending to whole components. For /home/a/x and /home/b/x, k is 2, and the
  // last slash at or before index 6 is at 5, leaving a/x. A string that is wholly the ending of
  // the other is returned whole.
  auto tail = [k](const std::string& s) -> std::string {
    if (k >= s.size()) return s;
    size_t slash = s.rfind('/', s.size() - 1 - k);
    return slash == std::string::npos ? s : s.substr(slash + 1);
  };
  return {tail(s1), tail(s2)};
}

Fspath appleDouble(const Fspath& f) {
  const std::string& s = f.str();
  if (isRootDirectory(s)) throw std::invalid_argument("Fspath.appleDouble");
  size_t i = s.rfind('/');
  if (i == std::string::npos) return Builder::make("._" + s);
  return Builder::make(s.substr(0, i) + "/._" + s.substr(i + 1));
}

Fspath resourceFork(const Fspath& f) {
  if (isRootDirectory(f.str())) throw std::invalid_argument("Fspath.appleDouble");
  return Builder::make(f.str() + "/..namedfork/rsrc");
}

struct stat stat(const Fspath& f) {
  struct stat st;
  // The leading :: is needed, as a plain stat would name this namespace's own function.
  Util::checkSys(::stat(f.str().c_str(), &st), "stat", f.str());
  return st;
}

struct stat lstat(const Fspath& f) {
  if (windows()) return stat(f);
  struct stat st;
  Util::checkSys(::lstat(f.str().c_str(), &st), "lstat", f.str());
  return st;
}

DirHandle openDirectory(const Fspath& f) {
  DIR* d = opendir(f.str().c_str());
  if (d) return DirHandle(d);
  if (windows() && isRootDirectory(f.str())) {
    std::string pattern = f.str() + "*";
    d = opendir(pattern.c_str());
    if (d) return DirHandle(d);
    Util::throwSystemError("opendir", pattern);
  }
  Util::throwSystemError("opendir", f.str());
}

}  // namespace Fspath
