/*
 * Compares, orders and hashes names byte by byte, folding case when the current mode asks for it.
 * init() must create the preferences first; init(bool) then turns the text setting into the mode,
 * which compare, equal and hash look up on each call. All folding goes through one table, which
 * keeps equality and hashing in agreement.
 */
#include "paths/Case.h"

#include <cstdint>
#include <cstring>

namespace Case {

Prefs::Pref<std::string> ignorecase;
Prefs::Pref<bool> someHostIsInsensitive;

namespace {

// Tested before the preference is read, so insensitive() can answer before init() has run.
bool registered = false;

// Filled at compile time from toLower, so folding a byte costs one lookup instead of several range
// tests.
struct LowerTable {
  unsigned char map[256];
  constexpr LowerTable() : map() {
    for (int c = 0; c < 256; ++c) map[c] = toLower(static_cast<unsigned char>(c));
  }
};
constexpr LowerTable lowerTable;

// FNV-1a over 64 bits: names are short, so a simple byte loop beats anything that
// needs set-up, and lower-casing can be folded into the same pass.
constexpr std::uint64_t fnvOffset = 14695981039346656037ull;
constexpr std::uint64_t fnvPrime = 1099511628211ull;

}  // namespace

bool insensitive() { return registered && someHostIsInsensitive.get(); }

void init(bool defaultInsensitive) {
  const std::string& v = ignorecase.get();
  bool mode;
  if (v == "yes" || v == "true")
    mode = true;
  else if (v == "default")
    mode = defaultInsensitive;
  else
    mode = false;
  someHostIsInsensitive.set(mode);
}

void init() {
  ignorecase = Prefs::createString(
      "ignorecase", "default", "ignore upper/lowercase in filenames (`true', `false', or `default')",
      "With true, names that differ only in upper and lower case are the same file on both "
      "hosts; with false they are different files.  With default, case is ignored exactly "
      "when the file system of one of the hosts ignores it.");
  someHostIsInsensitive =
      Prefs::createBool("someHostIsInsensitive", false, "*Pseudo-preference for internal use only", "");
  registered = true;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  // The cast matters where char is signed: byte 196 would otherwise index the table at -60 instead
  // of yielding 228.
  for (char& c : out) c = static_cast<char>(lowerTable.map[static_cast<unsigned char>(c)]);
  return out;
}

int compareBytes(std::string_view a, std::string_view b) {
  // char_traits<char>::compare orders bytes as unsigned char.
  int r = a.compare(b);
  // string_view::compare promises only a sign; this narrows it to -1, 0 or 1, as compareNoCase
  // returns.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int compareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = lowerTable.map[pa[i]], cb = lowerTable.map[pb[i]];
    // The folded bytes decide the order: "B" sorts after "a" here (98 against 97), but before it
    // in compareBytes (66 against 97).
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int compare(std::string_view a, std::string_view b) {
  return insensitive() ? compareNoCase(a, b) : compareBytes(a, b);
}

bool equal(std::string_view a, std::string_view b) {
  // Folding replaces one byte by one byte, so names of different length differ in either mode.
  if (a.size() != b.size()) return false;
  if (!insensitive()) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  return compareNoCase(a, b) == 0;
}

std::size_t hash(std::string_view s) {
  std::uint64_t h = fnvOffset;
  if (insensitive()) {
    // Hashes the folded byte, so "Foo" and "foo" land in the same bucket when they compare equal.
    for (unsigned char c : s) h = (h ^ lowerTable.map[c]) * fnvPrime;
  } else {
    for (unsigned char c : s) h = (h ^ c) * fnvPrime;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace Case
