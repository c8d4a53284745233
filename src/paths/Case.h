// Case: whether file names are compared with or without regard to upper and lower case.
//
// Contract:
// - The mode is the preference `someHostIsInsensitive`, fixed once at start-up by
//   init(bool) and copied to the server with the other preferences, so both hosts
//   order and identify names the same way. Every ordered or hashed collection of names
//   depends on it: do not change the mode while such a collection exists.
// - Lower-casing touches only 'A'..'Z' and the Latin-1 capitals 192..214 and 216..222;
//   every other byte is left alone (no locale, no multi-byte decoding).
// - compare/equal/hash below follow the current mode; compare orders bytes as unsigned
//   numbers, a proper prefix sorting first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "startup/Prefs.h"

namespace Case {

extern Prefs::Pref<std::string> ignorecase;           // `ignorecase`: "true", "false" or "default"
extern Prefs::Pref<bool> someHostIsInsensitive;       // hidden; true: names compare without case

// The current mode (false before the preferences are registered).
bool insensitive();

// Sets the mode at start-up: "yes"/"true" in `ignorecase` give true, "default" gives
// `defaultInsensitive` (true when some host's file system ignores case), anything else false.
void init(bool defaultInsensitive);

// Registers the two preferences (module initialisation).
void init();

// The case rule on single bytes.
constexpr unsigned char toLower(unsigned char c) {
  return ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) ? c + 32 : c;
}
constexpr unsigned char toUpper(unsigned char c) {
  return ((c >= 'a' && c <= 'z') || (c >= 224 && c <= 246) || (c >= 248 && c <= 254)) ? c - 32 : c;
}
std::string lowercase(std::string_view s);

// Byte-wise comparison after lower-casing (regardless of the mode).
int compareNoCase(std::string_view a, std::string_view b);
// Plain unsigned byte-wise comparison.
int compareBytes(std::string_view a, std::string_view b);

// Comparison, equality and hash under the current mode; equal strings hash equally.
int compare(std::string_view a, std::string_view b);
bool equal(std::string_view a, std::string_view b);
std::size_t hash(std::string_view s);

}  // namespace Case
