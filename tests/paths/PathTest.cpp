/*
 * Tests relative paths: parsing under Unix and Windows rules, taking paths apart, building new
 * ones, comparing them and deciding whether links at a path are followed. Parsing depends on the
 * host kind and comparison on the case mode, so those tests set the state with a guard before each
 * call. Most other cases get their paths from Path::fromString and turn results back into strings,
 * so they rely on the parsing checked first.
 */
#include "paths/Path.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>

#include "paths/PathsTestSupport.h"
#include "support/TestSupport.h"

namespace {

using PathsTest::CaseGuard;
using PathsTest::OsGuard;
using Util::OsType;
using namespace std::string_literals;

// Absolute stands for a Util::Transient error whose text quotes the path, Invalid for
// std::invalid_argument with a fixed text.
enum class Outcome { Ok, Absolute, Invalid };

struct ParseRow {
  OsType os;
  std::string input;
  Outcome outcome;
  std::string expected;  // the path, or the error text
};

// On Windows '\' is turned into '/' before the path is judged, so the error for "d:\\x" quotes
// 'd:/x'. A drive prefix makes a path absolute when it is a letter, a colon and a slash: "d:x" and
// "1:/x" are accepted as relative. Repeated and trailing slashes vanish, but "." and ".."
// components are refused, not resolved.
const ParseRow parseRows[] = {
    {OsType::Unix, "a//b/", Outcome::Ok, "a/b"},
    {OsType::Unix, "", Outcome::Ok, ""},
    {OsType::Unix, "a", Outcome::Ok, "a"},
    {OsType::Unix, "a/b/c", Outcome::Ok, "a/b/c"},
    {OsType::Unix, "a///b//c///", Outcome::Ok, "a/b/c"},
    {OsType::Unix, "d:x", Outcome::Ok, "d:x"},
    {OsType::Unix, "d:\\x", Outcome::Ok, "d:\\x"},
    {OsType::Unix, "a\\b", Outcome::Ok, "a\\b"},
    {OsType::Unix, "/", Outcome::Absolute, "The path '/' is not a relative path"},
    // Trailing slashes go only after the absoluteness test.
    {OsType::Unix, "///", Outcome::Absolute, "The path '///' is not a relative path"},
    {OsType::Unix, "/a/b", Outcome::Absolute, "The path '/a/b' is not a relative path"},
    {OsType::Unix, "./a", Outcome::Invalid, "Path.fromString"},
    {OsType::Unix, "a/../../etc", Outcome::Invalid, "Path.fromString"},
    {OsType::Unix, "a/./b", Outcome::Invalid, "Path.fromString"},
    {OsType::Unix, "..", Outcome::Invalid, "Path.fromString"},
    {OsType::Unix, "a/b\0c"s, Outcome::Invalid, "Path.fromString"},
    {OsType::Win32, "a\\b", Outcome::Ok, "a/b"},
    {OsType::Win32, "a\\\\b\\", Outcome::Ok, "a/b"},
    {OsType::Win32, "d:x", Outcome::Ok, "d:x"},
    {OsType::Win32, "1:/x", Outcome::Ok, "1:/x"},
    {OsType::Win32, "\x95\\x", Outcome::Ok, "\x95\\x"},
    {OsType::Win32, "d:\\x", Outcome::Absolute, "The path 'd:/x' is not a relative path"},
    {OsType::Win32, "D:/x", Outcome::Absolute, "The path 'D:/x' is not a relative path"},
    {OsType::Win32, "\\x", Outcome::Absolute, "The path '/x' is not a relative path"},
    {OsType::Win32, "/", Outcome::Absolute, "The path '/' is not a relative path"},
    {OsType::Win32, "\\\\host\\share", Outcome::Absolute, "The path '//host/share' is not a relative path"},
    {OsType::Win32, "a\\..\\b", Outcome::Invalid, "Path.fromString"},
};

TEST(PathFromString, ParsesOnBothHostKinds) {
  for (const ParseRow& r : parseRows) {
    OsGuard os(r.os);
    std::string where = (r.os == OsType::Win32 ? "windows " : "unix ") + r.input;
    // An exception of the other kind is not caught here: it ends the whole test, and the rows
    // after it do not run.
    switch (r.outcome) {
      case Outcome::Ok:
        EXPECT_EQ(Path::toString(Path::fromString(r.input)), r.expected) << where;
        break;
      case Outcome::Absolute:
        try {
          Path::fromString(r.input);
          ADD_FAILURE() << "accepted " << where;
        } catch (const Util::Transient& e) {
          EXPECT_EQ(e.text(), r.expected) << where;
        }
        break;
      case Outcome::Invalid:
        try {
          Path::fromString(r.input);
          ADD_FAILURE() << "accepted " << where;
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(std::string(e.what()), r.expected) << where;
        }
        break;
    }
  }
}

// "(none)" marks a missing value, which an empty string would hide.
std::string optName(const std::optional<Name::Name>& n) { return n ? Name::toString(*n) : "(none)"; }

// The bar keeps an empty remainder visible: "a|" is a name with nothing left over, "(none)" is no
// split at all.
std::string optSplit(const std::optional<std::pair<Name::Name, Path::Path>>& s) {
  return s ? Name::toString(s->first) + "|" + Path::toString(s->second) : "(none)";
}

TEST(PathOperations, TakePathsApart) {
  struct Row {
    std::string path;
    // Counts the slashes, not the components: "a/b/c" has 2, and both "" and "a" have 0. isEmpty
    // is what tells those two apart.
    int length;
    // The parent of "a" and the parent of the empty path are both the empty path, so going up
    // stops there without an error. lastSplit is written name first, as in "c|a/b".
    std::string parent, last, first, lastSplit, components, display;
  } rows[] = {
      {"", 0, "", "(none)", "(none)", "(none)", "", ""},
      {"a", 0, "", "a", "a|", "a|", "[a]", "a"},
      {"a/b", 1, "a", "b", "a|b", "b|a", "[a][b]", "a / b"},
      {"a/b/c", 2, "a/b", "c", "a|b/c", "c|a/b", "[a][b][c]", "a / b / c"},
  };
  for (const Row& r : rows) {
    Path::Path p = Path::fromString(r.path);
    EXPECT_EQ(Path::isEmpty(p), r.path.empty()) << r.path;
    EXPECT_EQ(Path::length(p), r.length) << r.path;
    EXPECT_EQ(Path::toString(Path::parent(p)), r.parent) << r.path;
    EXPECT_EQ(optName(Path::lastComponent(p)), r.last) << r.path;
    EXPECT_EQ(optSplit(Path::splitFirst(p)), r.first) << r.path;
    EXPECT_EQ(optSplit(Path::splitLast(p)), r.lastSplit) << r.path;
    std::string comps;
    for (const Name::Name& n : Path::components(p)) comps += "[" + Name::toString(n) + "]";
    EXPECT_EQ(comps, r.components) << r.path;
    EXPECT_EQ(Path::toDisplayString(p), r.display) << r.path;
  }
  EXPECT_TRUE(Path::isEmpty(Path::empty()));
}

TEST(PathOperations, BuildPaths) {
  auto P = [](const char* s) { return Path::fromString(s); };
  auto S = [](const Path::Path& p) { return Path::toString(p); };
  // An empty side adds no slash, so the result has no leading or trailing one.
  EXPECT_EQ(S(Path::concat(P(""), P("a/b"))), "a/b");
  EXPECT_EQ(S(Path::concat(P("a/b"), P(""))), "a/b");
  EXPECT_EQ(S(Path::concat(P("a"), P("b/c"))), "a/b/c");
  EXPECT_EQ(S(Path::concat(P(""), P(""))), "");
  EXPECT_EQ(S(Path::child(P(""), Name::fromString("n"))), "n");
  EXPECT_EQ(S(Path::child(P("a/b"), Name::fromString("n"))), "a/b/n");
  // Written over a path that held something longer or shorter, nothing of it is left.
  Path::Path reused = P("a/long/path/held/before");
  // The rows go from the long starting path to a short result, then to an empty parent, then to a
  // long result, so both shrinking and growing the reused storage are covered.
  for (auto [parent, name, want] : {std::tuple{"x", "y", "x/y"}, std::tuple{"", "z", "z"},
                                     std::tuple{"a/very/long/parent/path", "n", "a/very/long/parent/path/n"}}) {
    Path::assignChild(reused, P(parent), Name::fromString(name));
    EXPECT_EQ(S(reused), want);
  }
  EXPECT_EQ(S(Path::appendToFinalName(P("a/b"), ".tmp")), "a/b.tmp");
  EXPECT_EQ(S(Path::appendToFinalName(P("b"), "~")), "b~");
  EXPECT_EQ(S(Path::prependToFinalName(P("a/b"), ".#")), "a/.#b");
  EXPECT_EQ(S(Path::prependToFinalName(P("b"), "x")), "xb");
  // There is no final name to put the text before. std::invalid_argument derives from
  // std::logic_error, so this check would accept that type too.
  EXPECT_THROW(Path::prependToFinalName(P(""), "x"), std::logic_error);
  // Spliced text cannot add components.
  EXPECT_THROW(Path::appendToFinalName(P("a"), "/../x"), std::invalid_argument);
  // Joined as text this is "../a", which would climb out of the parent; the result is held to the
  // same component rules as parsed input.
  EXPECT_THROW(Path::prependToFinalName(P("a"), "../"), std::invalid_argument);
  // Even with nothing before it the added text is checked: the result would be "..".
  EXPECT_THROW(Path::appendToFinalName(P(""), ".."), std::invalid_argument);
}

// Paths compare as whole strings, not component by component. Going by components, "a/b" would
// sort before "a-b", since "a" is a prefix of "a-b"; as strings '-' (0x2D) comes before '/'
// (0x2F), which comes before '0' (0x30).
TEST(PathCompare, WholeStringsUnderTheCaseMode) {
  Path::Path mixed = Path::fromString("Dir/File"), lower = Path::fromString("dir/file");
  {
    CaseGuard guard(false);
    EXPECT_LT(Path::compare(mixed, lower), 0);
    EXPECT_FALSE(mixed == lower);
    // Uses the default hash and equality, while the block below names Path::Hash and Path::Equal;
    // both pairs have to follow the case mode.
    std::unordered_set<Path::Path> set{mixed, lower};
    EXPECT_EQ(set.size(), 2u);
  }
  {
    CaseGuard guard(true);
    EXPECT_EQ(Path::compare(mixed, lower), 0);
    EXPECT_TRUE(mixed == lower);
    // Equal paths must hash alike, or the set below could keep both spellings.
    EXPECT_EQ(Path::hash(mixed), Path::hash(lower));
    std::unordered_set<Path::Path, Path::Hash, Path::Equal> set{mixed, lower};
    EXPECT_EQ(set.size(), 1u);
    // The second entry meets an equal key and is dropped, so the map keeps one.
    std::map<Path::Path, int, Path::Less> map{{mixed, 1}, {lower, 2}};
    EXPECT_EQ(map.size(), 1u);
  }
  for (bool mode : {false, true}) {
    CaseGuard guard(mode);
    // '/' sorts by its byte value, so a/b comes after a-b and before a0.
    EXPECT_GT(Path::compare(Path::fromString("a/b"), Path::fromString("a-b")), 0);
    EXPECT_LT(Path::compare(Path::fromString("a/b"), Path::fromString("a0")), 0);
    EXPECT_LT(Path::compare(Path::fromString("a"), Path::fromString("a/b")), 0);
  }
}

// The follow patterns of one test.
struct FollowGuard : TestSupport::PrefGuard<Pred::PatternList> {
  // Replaces the list behind the predicate that isFollowed consults, for as long as the guard
  // lives.
  explicit FollowGuard(Prefs::StringList patterns)
      : PrefGuard(Pred::preference(Path::followPredicate()), std::move(patterns)) {}
};

TEST(PathIsFollowed, OnlyOnUnixLikeHostsAndMatchingPaths) {
  // Users set the patterns under this name, so the preference must be registered even before a
  // test touches it.
  EXPECT_TRUE(Prefs::exists("follow"));
  // A Path pattern is matched against the path from its start, so "links/one" fits and "plain/one"
  // does not, though both end in the same name.
  FollowGuard follow({"Path links/*"});
  Path::Path linked = Path::fromString("links/one"), other = Path::fromString("plain/one");
  {
    OsGuard os(OsType::Unix);
    EXPECT_TRUE(Path::isFollowed(linked));
    EXPECT_FALSE(Path::isFollowed(other));
  }
  {
    // The second argument marks a Windows host running under Cygwin, where links are followed as
    // on Unix.
    OsGuard os(OsType::Win32, true);
    EXPECT_TRUE(Path::isFollowed(linked));
  }
  {
    OsGuard os(OsType::Win32, false);
    // The pattern still matches; the host kind alone turns the answer to false.
    EXPECT_FALSE(Path::isFollowed(linked));
  }
}

}  // namespace
