/*
 * Builds, joins and takes apart relative paths kept as one string with '/' between components.
 * Outside text enters through fromString, which checks each component as a Name. Joining and
 * splitting valid paths moves whole components only, so those results go through Builder
 * unchecked. The link-following predicate is a shared object filled by init; while its state is
 * unset, isFollowed answers false.
 */
#include "paths/Path.h"

#include <stdexcept>

#include "paths/Fileutil.h"
#include "paths/Pred.h"
#include "startup/Util.h"

namespace Path {

// The way past the private constructor and to the private string. Both functions leave the
// invariant to the caller; text hands out writable storage so that assignChild can reuse it.
struct Builder {
  static Path make(std::string s) { return Path(std::move(s)); }
  static std::string& text(Path& p) { return p.s_; }
};

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAbsolute(std::string_view s) {
  if (Util::osType() != Util::OsType::Win32) return !s.empty() && s[0] == '/';
  if (s.size() >= 2 && isLetter(s[0]) && s[1] == ':') s.remove_prefix(2);
  return !s.empty() && (s[0] == '/' || s[0] == '\\');
}

// Text spliced into a final name must not add a component or cut the name at a NUL.
void checkNameText(std::string_view text, const char* operation) {
  // "." needs no test here: a final name is never empty, "." or "..", so adding text at either end
  // cannot produce one of those.
  if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    throw std::invalid_argument(operation);
}

// Takes the bytes from begin up to, not including, end, and checks them again as a Name; for the
// components of a valid Path this does not throw.
Name::Name nameAt(const std::string& s, size_t begin, size_t end) {
  return Name::fromString(std::string_view(s).substr(begin, end - begin));
}

}  // namespace

Path empty() { return Path(); }

int length(const Path& p) {
  int n = 0;
  for (char c : p.str())
    if (c == '/') ++n;
  return n;
}

Path fromString(std::string_view input) {
  std::string s = Util::osType() == Util::OsType::Win32 ? Fileutil::toForwardSlashes(input) : std::string(input);
  // Tested before trailing slashes are removed, otherwise "/" would shrink to "" and pass as the
  // replica's root.
  if (isAbsolute(s)) throw Util::Transient(Util::format("The path '%s' is not a relative path", s.c_str()));
  s = Fileutil::removeTrailingSlashes(s);
  if (s.empty()) return Path();
  std::string out;
  out.reserve(s.size());
  size_t begin = 0;
  try {
    while (begin <= s.size()) {
      size_t end = s.find('/', begin);
      if (end == std::string::npos) end = s.size();
      // Empty pieces from doubled slashes are skipped: "a//b" has pieces at 0..1, 2..2 and 3..4,
      // and gives a/b.
      if (end > begin) {
        Name::Name n = nameAt(s, begin, end);
        if (!out.empty()) out += '/';
        out += n.str();
      }
      begin = end + 1;
    }
  } catch (const std::invalid_argument&) {
    // Replaces the specific complaint from Name with one message for any bad component.
    throw std::invalid_argument("Path.fromString");
  }
  return Builder::make(std::move(out));
}

Path concat(const Path& a, const Path& b) {
  // An empty side is returned early, since joining it would leave a leading or trailing '/'.
  if (isEmpty(a)) return b;
  if (isEmpty(b)) return a;
  return Builder::make(a.str() + "/" + b.str());
}

Path child(const Path& p, const Name::Name& n) {
  Path out;
  assignChild(out, p, n);
  return out;
}

void assignChild(Path& out, const Path& p, const Name::Name& n) {
  std::string& s = Builder::text(out);
  if (isEmpty(p)) {
    s.assign(n.str());
    return;
  }
  // Reserving the full length first means at most one allocation, and none once out has grown
  // enough. out may be p itself: the assignment then changes nothing and the name is appended.
  s.reserve(p.str().size() + 1 + n.str().size());
  s.assign(p.str());
  s += '/';
  s += n.str();
}

Path parent(const Path& p) {
  size_t i = p.str().rfind('/');
  if (i == std::string::npos) return Path();
  return Builder::make(p.str().substr(0, i));
}

std::optional<Name::Name> lastComponent(const Path& p) {
  if (isEmpty(p)) return std::nullopt;
  const std::string& s = p.str();
  size_t i = s.rfind('/');
  return nameAt(s, i == std::string::npos ? 0 : i + 1, s.size());
}

// For a/b/c this gives (a, b/c), where splitLast gives (c, a/b). A single component comes back
// with the empty path from both.
std::optional<std::pair<Name::Name, Path>> splitFirst(const Path& p) {
  if (isEmpty(p)) return std::nullopt;
  const std::string& s = p.str();
  size_t i = s.find('/');
  if (i == std::string::npos) return std::make_pair(nameAt(s, 0, s.size()), Path());
  return std::make_pair(nameAt(s, 0, i), Builder::make(s.substr(i + 1)));
}

std::optional<std::pair<Name::Name, Path>> splitLast(const Path& p) {
  if (isEmpty(p)) return std::nullopt;
  const std::string& s = p.str();
  size_t i = s.rfind('/');
  if (i == std::string::npos) return std::make_pair(nameAt(s, 0, s.size()), Path());
  return std::make_pair(nameAt(s, i + 1, s.size()), Builder::make(s.substr(0, i)));
}

std::vector<Name::Name> components(const Path& p) {
  std::vector<Name::Name> out;
  const std::string& s = p.str();
  if (s.empty()) return out;
  size_t begin = 0;
  // Relies on the path having no doubled or trailing slash; an empty piece would make nameAt
  // throw.
  for (;;) {
    size_t end = s.find('/', begin);
    if (end == std::string::npos) {
      out.push_back(nameAt(s, begin, s.size()));
      return out;
    }
    out.push_back(nameAt(s, begin, end));
    begin = end + 1;
  }
}

std::string toDisplayString(const Path& p) { return Util::replaceSubstring(p.str(), "/", " / "); }

Path appendToFinalName(const Path& p, std::string_view text) {
  checkNameText(text, "Path.appendToFinalName");
  // With no name to extend, the text becomes the whole name, so it must be valid by itself: empty
  // text, "." and ".." throw std::invalid_argument.
  if (isEmpty(p)) return Builder::make(Name::fromString(text).str());
  return Builder::make(p.str() + std::string(text));
}

Path prependToFinalName(const Path& p, std::string_view text) {
  if (isEmpty(p)) throw std::logic_error("Path.prependToFinalName of the empty path");
  checkNameText(text, "Path.prependToFinalName");
  const std::string& s = p.str();
  size_t i = s.rfind('/');
  // Start of the final component: in dir/foo the slash is at 3, so text goes in at 4 and "x."
  // gives dir/x.foo.
  size_t at = i == std::string::npos ? 0 : i + 1;
  return Builder::make(s.substr(0, at) + std::string(text) + s.substr(at));
}

namespace {
Pred::Pred follow;
}

// The reference stays valid across init, which assigns to the same object.
const Pred::Pred& followPredicate() { return follow; }

bool isFollowed(const Path& p) {
  if (Util::osType() != Util::OsType::Unix && !Util::isCygwin()) return false;
  // The state is tested first, so the predicate is not consulted before it has been set.
  return follow.state && Pred::test(follow, p.str());
}

void init() {
  follow = Pred::create(
      "follow",
      "Symbolic links at paths matching one of these patterns are treated as the file or "
      "directory they point to: its contents are synchronized instead of the link itself. "
      "Links are followed only on Unix-like hosts.");
}

int compare(const Path& a, const Path& b) { return Case::compare(a.str(), b.str()); }

std::size_t hash(const Path& p) { return Case::hash(p.str()); }

}  // namespace Path
