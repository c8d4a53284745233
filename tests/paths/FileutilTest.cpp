/*
 * Checks the string-level path helpers against tables of input and expected output: turning
 * backslashes into slashes, stripping trailing slashes, splitting a name at its last separator and
 * joining two names. Splitting and joining depend on the host kind, which is not an argument, so
 * each of their rows sets it with an OsGuard before it calls them.
 */
#include "paths/Fileutil.h"

#include <gtest/gtest.h>

#include <string>

#include "paths/PathsTestSupport.h"
#include "support/TestSupport.h"

namespace {

using PathsTest::OsGuard;
using Util::OsType;

TEST(FileutilForwardSlashes, KeepsSecondBytesOfDoubleByteCharacters) {
  // A hex escape takes in every hex digit after it, so a new row must not put 0-9 or a-f directly
  // behind one; split the literal there.
  const std::pair<std::string, std::string> rows[] = {
      {"x\\y", "x/y"},
      {"a\\", "a/"},
      {"no backslash", "no backslash"},
      {"\x95\\", "\x95\\"},                        // lead + '\' is one character
      {"\x95\\\\", "\x95\\/"},                     // only the first '\' is taken
      {"\xE0\\", "\xE0\\"},                        // 0xE0..0xEF are lead bytes too
      {"\xF0\\", "\xF0/"},                         // 0xF0 is not
      {"\x81?\\", "\x81?/"},                       // '?' is no second byte: lead stands alone
      {"\x81\x81\\", "\x81\x81/"},                 // the pair is 0x81 0x81, then a lone '\'
      {"\x81\x81\x81\\", "\x81\x81\x81\\"},        // scanning left to right pairs them up
      {"a\\\x81", "a/\x81"},                       // a lead byte at the end is a single byte
  };
  for (const auto& [input, expected] : rows) { EXPECT_EQ(Fileutil::toForwardSlashes(input), expected) << input; }
}

// Here '/' alone counts: a final '\' stays. A root is not spared either, so "/" comes back empty.
TEST(FileutilRemoveTrailingSlashes, RemovesEveryTrailingSlash) {
  const std::pair<std::string, std::string> rows[] = {
      {"a//", "a"}, {"/", ""}, {"///", ""}, {"a/b", "a/b"}, {"", ""}, {"a\\", "a\\"}, {"/a/", "/a"},
  };
  for (const auto& [input, expected] : rows) { EXPECT_EQ(Fileutil::removeTrailingSlashes(input), expected) << input; }
}

struct SplitRow {
  OsType os;
  std::string input;
  int lastSeparator;
  // Basename is what follows the separator, dirname what precedes it. An empty half is replaced:
  // "a/" has basename ".", and "/x" has the host's root as dirname, which is "\" on Windows even
  // when the input used '/'.
  std::string basename, dirname;
};

TEST(FileutilSplit, SeparatorsDependOnTheHost) {
  // In "d\\\x95\\" the '\' at index 3 belongs to the character begun by 0x95, so the separator
  // found is the one at index 1.
  const SplitRow rows[] = {
      {OsType::Win32, "a\\b", 1, "b", "a"},
      {OsType::Win32, "a:b", 1, "b", "a"},
      {OsType::Win32, "c:/dir/x", 6, "x", "c:/dir"},
      {OsType::Win32, "a/b\\c", 3, "c", "a/b"},
      {OsType::Win32, "abc", -1, "abc", "."},
      {OsType::Win32, "a/", 1, ".", "a"},
      {OsType::Win32, "/x", 0, "x", "\\"},
      {OsType::Win32, "\\x", 0, "x", "\\"},
      {OsType::Win32, "\x95\\", -1, "\x95\\", "."},
      {OsType::Win32, "d\\\x95\\", 1, "\x95\\", "d"},
      {OsType::Unix, "a/b/c", 3, "c", "a/b"},
      {OsType::Unix, "/x", 0, "x", "/"},
      {OsType::Unix, "abc", -1, "abc", "."},
      {OsType::Unix, "a/", 1, ".", "a"},
      // '\' and ':' are ordinary name bytes on Unix.
      {OsType::Unix, "dir/a:b", 3, "a:b", "dir"},
      {OsType::Unix, "dir/a\\b", 3, "a\\b", "dir"},
      {OsType::Unix, "a:b", -1, "a:b", "."},
  };
  for (const SplitRow& r : rows) {
    OsGuard os(r.os);
    const char* host = r.os == OsType::Win32 ? "windows " : "unix ";
    EXPECT_EQ(Fileutil::lastSeparator(r.input), r.lastSeparator) << host << r.input;
    EXPECT_EQ(Fileutil::basename(r.input), r.basename) << host << r.input;
    EXPECT_EQ(Fileutil::dirname(r.input), r.dirname) << host << r.input;
  }
}

// On Windows a final '/', '\' or ':' already separates, so "c:" and "b" give "c:b"; on Unix a
// final '/' alone does.
TEST(FileutilJoin, AddsTheHostSeparatorOnlyWhenNeeded) {
  struct Row {
    OsType os;
    std::string dir, name, expected;
  } rows[] = {
      {OsType::Win32, "a", "b", "a\\b"},
      {OsType::Win32, "a/", "b", "a/b"},
      {OsType::Win32, "a\\", "b", "a\\b"},
      {OsType::Win32, "c:", "b", "c:b"},
      {OsType::Unix, "a", "b", "a/b"},
      {OsType::Unix, "/", "b", "/b"},
      {OsType::Unix, "a:", "b", "a:/b"},
      {OsType::Unix, "a\\", "b", "a\\/b"},
  };
  for (const Row& r : rows) {
    OsGuard os(r.os);
    EXPECT_EQ(Fileutil::join(r.dir, r.name), r.expected) << r.dir << " + " << r.name;
  }
}

}  // namespace
