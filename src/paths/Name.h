// Name: one component of a file name, such as foo.txt.
//
// Contract:
// - A Name is a non-empty byte string without '/', without NUL bytes, and never "." or
//   "..": whatever text a Name is built from (a profile, the command line, an archive
//   file, the other host), it cannot lead outside the directory it is looked up in.
//   fromString (or fromOwnedString) is the only way to build one; it throws
//   std::invalid_argument otherwise.
// - Comparison, equality and hashing follow the case mode (module Case): the operators,
//   Less/Equal/Hash and std::hash all agree with compare(), so std::map and
//   std::unordered_map keyed by Name treat names that differ only by case as one key
//   exactly when the mode is insensitive. toString() gives the original spelling.
// - Names have no default value (an empty Name would break the invariant).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "paths/Case.h"

namespace Name {

class Name;
Name fromString(std::string_view s);
Name fromOwnedString(std::string&& s);

class Name {
 public:
  const std::string& str() const noexcept { return s_; }

  friend bool operator==(const Name& a, const Name& b) { return Case::equal(a.s_, b.s_); }
  friend std::weak_ordering operator<=>(const Name& a, const Name& b) {
    return Case::compare(a.s_, b.s_) <=> 0;
  }

 private:
  explicit Name(std::string s) : s_(std::move(s)) {}
  friend Name fromString(std::string_view s);
  friend Name fromOwnedString(std::string&& s);
  std::string s_;
};

// Errors: "Name.fromString(empty string)", "Name.fromString('%s' contains a '/')",
// "Name.fromString('%s' is not allowed as a name)" for "." and "..", and
// "Name.fromString(name contains a NUL byte)". fromOwnedString checks the same and
// takes over the string's storage.
Name fromString(std::string_view s);
Name fromOwnedString(std::string&& s);
inline const std::string& toString(const Name& n) { return n.str(); }

int compare(const Name& a, const Name& b);
bool eq(const Name& a, const Name& b);
std::size_t hash(const Name& n);

struct Less {
  bool operator()(const Name& a, const Name& b) const { return compare(a, b) < 0; }
};
struct Equal {
  bool operator()(const Name& a, const Name& b) const { return eq(a, b); }
};
struct Hash {
  std::size_t operator()(const Name& n) const { return hash(n); }
};

// True when the name cannot exist on a Windows file system: only dots; aux, con, lpt1
// or prn in any case; a control byte or one of / < > : " anywhere; a '|' or '\' at the
// start or after a byte that is not a double-byte lead byte.
bool isBadWindowsName(const Name& n);
bool isBadWindowsName(std::string_view s);

}  // namespace Name

template <>
struct std::hash<Name::Name> {
  std::size_t operator()(const Name::Name& n) const { return Name::hash(n); }
};
