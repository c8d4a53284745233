#include "paths/Name.h"

#include <cstring>
#include <stdexcept>

#include "startup/Util.h"

namespace Name {

namespace {

[[noreturn, gnu::noinline]] void refuse(std::string_view s) {
  if (s.empty()) throw std::invalid_argument("Name.fromString(empty string)");
  // A NUL would cut the name short at the system interface, and "." / ".." would name
  // another directory than a child of the one the name is looked up in.
  if (s.find('\0') != std::string_view::npos)
    throw std::invalid_argument("Name.fromString(name contains a NUL byte)");
  std::string str(s);
  if (s.find('/') != std::string_view::npos)
    throw std::invalid_argument(Util::format("Name.fromString('%s' contains a '/')", str.c_str()));
  throw std::invalid_argument(Util::format("Name.fromString('%s' is not allowed as a name)", str.c_str()));
}

}  // namespace

// Every name read from an archive comes through here: one pass over the bytes decides,
// and only a refused name pays for working out why.
namespace {

bool refused(std::string_view s) {
  bool bad = s.empty() || (s[0] == '.' && (s.size() == 1 || (s.size() == 2 && s[1] == '.')));
  for (char c : s) bad |= (c == '\0') | (c == '/');
  return bad;
}

}  // namespace

Name fromString(std::string_view s) {
  if (refused(s)) refuse(s);
  return Name(std::string(s));
}

Name fromOwnedString(std::string&& s) {
  if (refused(s)) refuse(s);
  return Name(std::move(s));
}

int compare(const Name& a, const Name& b) { return Case::compare(a.str(), b.str()); }

bool eq(const Name& a, const Name& b) { return Case::equal(a.str(), b.str()); }

std::size_t hash(const Name& n) { return Case::hash(n.str()); }

namespace {

constexpr bool isLeadByte(unsigned char c) { return (c >= 129 && c <= 159) || (c >= 224 && c <= 252); }

// The bytes that may stand before a '|' or '\' for the name to be refused: the bytes
// that are not lead bytes, widened (as the whole check is made without regard to case)
// by the other-case form of every letter among them. The capitals 192..222 are not lead
// bytes, so their small forms 224..254 join the set; lead bytes that are small letters
// therefore do not shield a following '\'. Only 129..159 and 247 stay out.
struct PrecedingSet {
  bool in[256];
  constexpr PrecedingSet() : in() {
    for (int c = 0; c < 256; ++c) in[c] = !isLeadByte(static_cast<unsigned char>(c));
    for (int c = 0; c < 256; ++c)
      if (in[c]) {
        in[Case::toLower(static_cast<unsigned char>(c))] = true;
        in[Case::toUpper(static_cast<unsigned char>(c))] = true;
      }
  }
};
constexpr PrecedingSet precedingSet;

bool isReservedDeviceName(std::string_view s) {
  if (s.size() != 3 && s.size() != 4) return false;
  std::string lower = Case::lowercase(s);
  return lower == "aux" || lower == "con" || lower == "lpt1" || lower == "prn";
}

}  // namespace

bool isBadWindowsName(std::string_view s) {
  if (s.find_first_not_of('.') == std::string_view::npos) return true;
  if (isReservedDeviceName(s)) return true;
  for (unsigned char c : s)
    if (c <= 31 || c == '/' || c == '<' || c == '>' || c == ':' || c == '"') return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '|' && s[i] != '\\') continue;
    if (i == 0) return true;
    if (precedingSet.in[static_cast<unsigned char>(s[i - 1])]) return true;
  }
  return false;
}

bool isBadWindowsName(const Name& n) { return isBadWindowsName(n.str()); }

}  // namespace Name
