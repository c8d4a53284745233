// Path: the position of a file inside a replica, relative to its root (dir/sub/foo.txt).
//
// Contract:
// - A Path is zero or more Names joined by single '/' (no leading, trailing or doubled
//   '/'); the empty Path is the replica's root. Every component obeys the Name invariant,
//   so no Path can contain "." or ".." components or NUL bytes.
// - Values: every operation returns a new Path. Comparison, equality and hashing apply
//   the case mode to the whole string (module Case); the operators, Less/Equal/Hash and
//   std::hash agree with compare().
// - fromString throws Util::Transient "The path '%s' is not a relative path" for an
//   absolute string and std::invalid_argument "Path.fromString" for a bad component.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/Case.h"
#include "paths/Name.h"
#include "paths/Pred.h"

namespace Path {

class Path;
Path fromString(std::string_view s);

class Path {
 public:
  Path() = default;  // the empty path
  const std::string& str() const noexcept { return s_; }

  friend bool operator==(const Path& a, const Path& b) { return Case::equal(a.s_, b.s_); }
  friend std::weak_ordering operator<=>(const Path& a, const Path& b) {
    return Case::compare(a.s_, b.s_) <=> 0;
  }

 private:
  explicit Path(std::string s) : s_(std::move(s)) {}
  // Only code that keeps the invariant builds a Path from a raw string.
  friend struct Builder;
  std::string s_;
};

Path empty();
inline bool isEmpty(const Path& p) { return p.str().empty(); }
// The number of '/' in the string: 0 for "" and for a one-component path.
int length(const Path& p);

// On a Windows host backslashes become slashes first. Trailing and doubled slashes
// are dropped; "a//b/" gives a/b.
Path fromString(std::string_view s);
inline const std::string& toString(const Path& p) { return p.str(); }

Path concat(const Path& a, const Path& b);
Path child(const Path& p, const Name::Name& n);
// out = child(p, n), in out's own storage: naming every entry of a directory in turn
// then allocates once, not once per entry.
void assignChild(Path& out, const Path& p, const Name::Name& n);
// Everything before the last '/'; the parent of a one-component path and of the empty
// path is the empty path.
Path parent(const Path& p);
std::optional<Name::Name> lastComponent(const Path& p);
// (first component, rest); absent for the empty path.
std::optional<std::pair<Name::Name, Path>> splitFirst(const Path& p);
// (last component, parent); absent for the empty path.
std::optional<std::pair<Name::Name, Path>> splitLast(const Path& p);
std::vector<Name::Name> components(const Path& p);
// Components joined with " / ".
std::string toDisplayString(const Path& p);
// Appends text to the final component (for temporary and backup names made from it).
Path appendToFinalName(const Path& p, std::string_view text);
// Inserts text in front of the final component; std::logic_error on the empty path.
Path prependToFinalName(const Path& p, std::string_view text);

int compare(const Path& a, const Path& b);
std::size_t hash(const Path& p);

// Whether symbolic links are followed at this path: only on Unix-like hosts (Unix or
// Cygwin), when the path matches the `follow` predicate.
bool isFollowed(const Path& p);

// The `follow` predicate (registered by init()).
const Pred::Pred& followPredicate();

// Registers the `follow` preference (module initialisation).
void init();

struct Less {
  bool operator()(const Path& a, const Path& b) const { return compare(a, b) < 0; }
};
struct Equal {
  bool operator()(const Path& a, const Path& b) const { return a == b; }
};
struct Hash {
  std::size_t operator()(const Path& p) const { return hash(p); }
};

}  // namespace Path

template <>
struct std::hash<Path::Path> {
  std::size_t operator()(const Path::Path& p) const { return Path::hash(p); }
};
