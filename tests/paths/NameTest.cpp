/*
 * Tests single path components: which strings are accepted as names, how names compare and hash,
 * and which ones are refused for Windows. Comparison and hashing follow a case mode that is set
 * from outside the names, so those tests run their checks under a CaseGuard for each mode. The
 * Windows check is tested twice, against a table of examples and against a regular expression that
 * states the same rule.
 */
#include "paths/Name.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "paths/PathsTestSupport.h"
#include "paths/Rx.h"
#include "support/TestSupport.h"

namespace {

using PathsTest::CaseGuard;
using namespace std::string_literals;

std::string invalidText(const std::string& s) {
  try {
    Name::fromString(s);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(NameFromString, RejectsWhatCannotBeOneComponent) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "Name.fromString(empty string)"},
      {"a/b", "Name.fromString('a/b' contains a '/')"},
      {"/", "Name.fromString('/' contains a '/')"},
      {".", "Name.fromString('.' is not allowed as a name)"},
      {"..", "Name.fromString('..' is not allowed as a name)"},
      {"a\0b"s, "Name.fromString(name contains a NUL byte)"},
      {"\0"s, "Name.fromString(name contains a NUL byte)"},
  };
  for (const auto& [input, text] : rows) {
    EXPECT_EQ(invalidText(input), text) << input;
    // The form that takes over a string refuses the same names in the same words.
    std::string owned = input;
    // The row is const and is needed for the message, so a copy is moved in. No result is kept, as
    // the call is expected to throw.
    try {
      (void)Name::fromOwnedString(std::move(owned));
      ADD_FAILURE() << "accepted " << input;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(NameFromString, KeepsEveryOtherByteString) {
  // Being a valid name is separate from being usable on Windows: "..." and "a:b" pass here and are
  // refused by the Windows check.
  for (std::string s : {"foo.txt"s, "..."s, ".profile"s, "..x"s, "x.."s, " "s, "a\\b"s, "a:b"s, "\xFF\x01"s}) {
    Name::Name n = Name::fromString(s);
    EXPECT_EQ(Name::toString(n), s);
    EXPECT_EQ(Name::toString(Name::fromOwnedString(std::string(s))), s);
  }
}

TEST(NameCompare, EqualityAndHashFollowTheCaseMode) {
  // Made before either guard, so both blocks use the same objects: the mode counts when names are
  // compared or hashed, not when they are made.
  Name::Name upper = Name::fromString("ABC"), lower = Name::fromString("abc");
  {
    CaseGuard guard(false);
    EXPECT_FALSE(Name::eq(upper, lower));
    EXPECT_LT(Name::compare(upper, lower), 0);
    // Unequal names may in general share a hash; this pins just this pair.
    EXPECT_NE(Name::hash(upper), Name::hash(lower));
    // By bytes 'B' (0x42) comes before 'a' (0x61). Ignoring case the order turns round, as the
    // next block checks.
    EXPECT_LT(Name::fromString("B"), Name::fromString("a"));
  }
  {
    CaseGuard guard(true);
    EXPECT_TRUE(Name::eq(upper, lower));
    EXPECT_EQ(Name::compare(upper, lower), 0);
    EXPECT_EQ(Name::hash(upper), Name::hash(lower));
    // The two functors must agree, or containers declared with one or the other would treat equal
    // names differently.
    EXPECT_EQ(std::hash<Name::Name>()(upper), Name::Hash()(lower));
    EXPECT_TRUE(upper == lower);
    EXPECT_GT(Name::fromString("B"), Name::fromString("a"));
    // The spelling is kept even though the names are equal.
    EXPECT_EQ(Name::toString(upper), "ABC");
  }
  for (bool mode : {false, true}) {
    CaseGuard guard(mode);
    EXPECT_LT(Name::compare(Name::fromString("abc"), Name::fromString("abd")), 0);
    EXPECT_LT(Name::compare(Name::fromString("ab"), Name::fromString("abc")), 0);
  }
}

TEST(NameCompare, CollectionsKeyedByNamesFollowTheCaseMode) {
  const char* spellings[] = {"Readme", "README", "readme", "other"};
  for (bool mode : {false, true}) {
    // The containers live inside the guard's scope. Changing the mode while one holds names would
    // break its order or its hash buckets.
    CaseGuard guard(mode);
    std::map<Name::Name, int> ordered;
    std::map<Name::Name, int, Name::Less> orderedByFunctor;
    std::unordered_map<Name::Name, int> hashed;
    std::unordered_set<Name::Name, Name::Hash, Name::Equal> hashedByFunctor;
    for (const char* s : spellings) {
      Name::Name n = Name::fromString(s);
      ordered.emplace(n, 0);
      orderedByFunctor.emplace(n, 0);
      hashed.emplace(n, 0);
      hashedByFunctor.insert(n);
    }
    // Ignoring case, the three spellings of readme fall together and leave two entries with
    // "other"; otherwise all four stay apart.
    size_t expected = mode ? 2 : 4;
    EXPECT_EQ(ordered.size(), expected) << mode;
    EXPECT_EQ(orderedByFunctor.size(), expected) << mode;
    EXPECT_EQ(hashed.size(), expected) << mode;
    EXPECT_EQ(hashedByFunctor.size(), expected) << mode;
    if (mode) {
      // The first spelling inserted is the one kept; any spelling finds it.
      auto it = ordered.find(Name::fromString("rEADME"));
      // ASSERT, not EXPECT, because the next line reads through the iterator.
      ASSERT_NE(it, ordered.end());
      EXPECT_EQ(Name::toString(it->first), "Readme");
      EXPECT_EQ(hashed.count(Name::fromString("rEaDmE")), 1u);
    }
  }
}

struct WindowsRow {
  std::string name;
  bool bad;
};

// Device names count just as whole names, so "aux" is bad and "aux.txt" is not. ':' is refused
// wherever it stands, while '|' and '\' depend on the byte before them.
const WindowsRow windowsRows[] = {
    {"AUX", true},
    {"aux", true},
    {"Con", true},
    {"lpt1", true},
    {"LPT1", true},
    {"PRN", true},
    {"...", true},
    {"....", true},
    {"a:b", true},
    {"x|y", true},
    {"x\\y", true},
    {"|x", true},
    {"\\x", true},
    {"a<b", true},
    {"a>b", true},
    {"a\"b", true},
    {"tab\there", true},
    {"bell\x07", true},
    {"\x1F", true},
    {"aux.txt", false},
    {"con1", false},
    {"lpt2", false},
    {"nul", false},
    {"auxx", false},
    {"a.b.", false},
    {".profile", false},
    {"plain name", false},
    {"\x7F", false},
    // A '\' right after a double-byte lead byte is that character's second byte.
    {"\x95\\", false},
    {"ab\x81\\", false},
    {"\x9F|", false},
    // Small Latin-1 letters among the lead bytes do not shield: without regard to case
    // they also stand for their capitals, which are not lead bytes.
    {"\xE0\\", true},
    {"\xFC|", true},
    {"\xF7\\", false},  // division sign: a lead byte without another case
    {"\xA0\\", true},
    {"\x95", false},
};

TEST(NameWindowsCheck, RejectsNamesThatCannotExistOnWindows) {
  for (const WindowsRow& r : windowsRows) { EXPECT_EQ(Name::isBadWindowsName(r.name), r.bad) << r.name; }
}

// The check is defined as one case-insensitive regular expression; compare the byte-wise
// implementation with that expression on every one- and two-byte string and on the table.
TEST(NameWindowsCheck, AgreesWithItsRegularExpression) {
  // Without the s suffix the leading NUL would end the literal and the class would lose the
  // control bytes.
  std::string controls = "\x00-\x1F"s;
  std::string leads = "\x81-\x9F\xE0-\xFC";
  // Each alternative describes the whole name: dots alone (or nothing), a device name, a forbidden
  // byte anywhere, or '|' or '\' that is first or follows a byte outside leads. "x|y" matches by
  // the last one, as x is not in leads; "\x9F|" does not.
  std::string text = "\\.*|aux|con|lpt1|prn|.*[" + controls + "/<>:\"].*|(^|(.*[^" + leads + "]))[|\\\\].*";
  Rx::Regexp expression = Rx::caseInsensitive(Rx::rx(text));
  std::string s;
  // The counters are int because a char could not reach 256 and the loop would not end. ASSERT
  // stops at the first of the 65792 strings that disagrees, instead of printing thousands of
  // failures.
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(Name::isBadWindowsName(s), Rx::matchString(expression, s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(Name::isBadWindowsName(s), Rx::matchString(expression, s)) << a << "," << b;
    }
  }
  // The table adds what one or two bytes cannot show, such as the device names.
  for (const WindowsRow& r : windowsRows)
    EXPECT_EQ(Name::isBadWindowsName(r.name), Rx::matchString(expression, r.name)) << r.name;
}

}  // namespace
