/*
 * Checks how the ignorecase preference and the host default choose between case-sensitive and
 * case-insensitive mode, how single bytes fold, and how comparison, equality and hashing follow
 * the mode. The mode is shared state that Case::init sets, so tests depending on it first put it
 * in a known position with a CaseGuard. The folding functions, compareBytes and compareNoCase are
 * checked without choosing a mode.
 */
#include "paths/Case.h"

#include <gtest/gtest.h>

#include "paths/PathsTestSupport.h"
#include "support/TestSupport.h"

namespace {

using PathsTest::CaseGuard;

TEST(CaseInit, IgnorecaseValueAndHostDefaultDecideTheMode) {
  // Apart from the "default" rows, each value is paired with the opposite host default, so the
  // result can't come from the default by accident. Values are matched exactly: "TRUE" and the
  // empty string leave the mode off.
  struct Row {
    const char* ignorecase;
    bool hostDefault;
    bool expected;
  } rows[] = {
      {"true", false, true},    {"yes", false, true},      {"false", true, false},
      {"default", true, true},  {"default", false, false}, {"no", true, false},
      {"TRUE", true, false},    {"", true, false},
  };
  for (const Row& r : rows) {
    // Starts from the opposite mode, so an init that changed nothing would fail.
    CaseGuard guard(!r.expected);
    Case::ignorecase.set(r.ignorecase);
    Case::init(r.hostDefault);
    EXPECT_EQ(Case::insensitive(), r.expected) << "ignorecase=" << r.ignorecase << " default=" << r.hostDefault;
    EXPECT_EQ(Case::someHostIsInsensitive.get(), r.expected);
  }
}

TEST(CaseInit, OnlyIgnorecaseIsShownInTheUsage) {
  // Shows that the preference is registered, so its absence from the usage text below means it is
  // hidden.
  EXPECT_TRUE(Prefs::exists("someHostIsInsensitive"));
  TestSupport::CaptureFd capture(1);
  Prefs::printUsage("usage");
  std::string out = capture.finish();
  size_t line = out.find("  -ignorecase ");
  ASSERT_NE(line, std::string::npos) << out;
  // If no newline follows, npos - line still exceeds what remains, and substr stops at the end of
  // the text.
  std::string text = out.substr(line, out.find('\n', line) - line);
  EXPECT_TRUE(Util::endsWith(text, " ignore upper/lowercase in filenames (`true', `false', or `default')")) << text;
  EXPECT_EQ(out.find("someHostIsInsensitive"), std::string::npos) << out;
}

TEST(CaseLowercase, OnlyAsciiAndLatin1CapitalsMove) {
  for (int c = 0; c < 256; ++c) {
    unsigned char b = static_cast<unsigned char>(c);
    // The gaps are 215, the multiplication sign, and 223, the sharp s. Elsewhere a capital and its
    // small letter lie 32 apart, as 192 and 224 do.
    bool capital = (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222);
    EXPECT_EQ(Case::toLower(b), capital ? c + 32 : c) << c;
    if (capital) {
      EXPECT_EQ(Case::toUpper(Case::toLower(b)), c) << c;
    }
  }
  // The multiplication and division signs sit among the letters but have no other case.
  EXPECT_EQ(Case::toLower(0xD7), 0xD7);
  EXPECT_EQ(Case::toUpper(0xF7), 0xF7);
  // Subtracting 32 from 0xFF would give 0xDF, the sharp s, which isn't its capital.
  EXPECT_EQ(Case::toUpper(0xFF), 0xFF);
  EXPECT_EQ(Case::lowercase("ABC\xC0\xDE\xDFz"), "abc\xE0\xFE\xDFz");
}

// The signs are compared for equality, so the functions must return exactly -1, 0 or 1, not a byte
// difference.
struct CompareRow {
  const char* a;
  const char* b;
  int sensitive;    // sign of compare with the mode off
  int insensitive;  // and on
};

TEST(CaseCompare, BothModesOrderAsSpecified) {
  const CompareRow rows[] = {
      {"abc", "abd", -1, -1},
      {"ab", "abc", -1, -1},
      {"abc", "abc", 0, 0},
      {"ABC", "abc", -1, 0},
      {"B", "a", -1, 1},           // byte order puts capitals first; folded, a < b
      {"a", "B", 1, -1},
      {"\xC9t\xC9", "\xE9t\xE9", -1, 0},  // Latin-1 capital and small E acute
      {"\xD7", "\xF7", -1, -1},           // not a case pair
      {"\x80", "a", 1, 1},                // bytes compare unsigned
      {"", "a", -1, -1},
      {"a/b", "A-B", 1, 1},               // '/' (47) after '-' (45)
  };
  for (const CompareRow& r : rows) {
    EXPECT_EQ(Case::compareBytes(r.a, r.b), r.sensitive) << r.a << " vs " << r.b;
    // Swapping the arguments must negate the result, which catches an order that depends on the
    // side.
    EXPECT_EQ(Case::compareBytes(r.b, r.a), -r.sensitive) << r.b << " vs " << r.a;
    EXPECT_EQ(Case::compareNoCase(r.a, r.b), r.insensitive) << r.a << " vs " << r.b;
    EXPECT_EQ(Case::compareNoCase(r.b, r.a), -r.insensitive) << r.b << " vs " << r.a;
    for (bool mode : {false, true}) {
      CaseGuard guard(mode);
      int expected = mode ? r.insensitive : r.sensitive;
      EXPECT_EQ(Case::compare(r.a, r.b), expected) << r.a << " vs " << r.b << " mode " << mode;
      EXPECT_EQ(Case::equal(r.a, r.b), expected == 0) << r.a << " vs " << r.b << " mode " << mode;
      // Equal names must hash alike in the current mode, so "ABC" and "abc" share a hash once the
      // mode is on. Unequal names may collide, hence no check the other way.
      if (expected == 0) {
        EXPECT_EQ(Case::hash(r.a), Case::hash(r.b)) << r.a << " vs " << r.b;
      }
    }
  }
}

TEST(CaseHash, SensitiveModeTellsCasesApart) {
  CaseGuard guard(false);
  EXPECT_NE(Case::hash("Makefile"), Case::hash("makefile"));
  // The same bytes in another order: a plain sum of them would not tell these apart.
  EXPECT_NE(Case::hash("ab"), Case::hash("ba"));
}

}  // namespace
