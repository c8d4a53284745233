/*
 * Pins down what regular expressions and globs match, which ones are rejected, and what matching
 * costs in states and memory. Syntax tests are tables of pattern, subject and answer, which
 * expectMatches runs through a builder function chosen by the test. Later tests join expressions,
 * search inside a text and fold case. The engine tests read the automaton's state count and memory
 * after matching, and the last one lowers the state budget, a setting shared beyond its own
 * expression, and raises it again before its final checks.
 */
#include "paths/Rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The expected answer is for the whole subject, so a match of just a part counts as false.
struct MatchCase {
  std::string pattern;
  std::string subject;
  bool expected;
};

std::string describe(const MatchCase& c) { return "pattern '" + c.pattern + "' on '" + c.subject + "'"; }

// Builds the expression anew for each row, so no automaton is carried from one case to the next.
void expectMatches(const std::vector<MatchCase>& cases, Rx::Regexp (*make)(const std::string&)) {
  for (const auto& c : cases) {
    Rx::Regexp r = make(c.pattern);
    EXPECT_EQ(Rx::matchString(r, c.subject), c.expected) << describe(c);
  }
}

// These wrappers take one string, so their addresses fit the make parameter, and the glob ones fix
// the second argument that a plain pointer to Rx::glob could not supply.
Rx::Regexp regex(const std::string& s) { return Rx::rx(s); }
// With true, wildcards refuse the leading dot of a component; with false they take it.
Rx::Regexp globDot(const std::string& s) { return Rx::glob(s, true); }
Rx::Regexp globNoDot(const std::string& s) { return Rx::glob(s, false); }

// Joins the parts as std::string because a plain literal converted to one would end at the zero
// byte. With two empty parts the result is a single zero byte.
std::string nul(const char* before, const char* after) { return std::string(before) + '\0' + after; }

// An empty alternative matches the empty text, so "a|" takes both "" and "a". A closing bracket or
// brace with no opening one stands for itself.
TEST(RxSyntax, WholeStringMatching) {
  expectMatches(
      {
          {"a|b", "a", true},
          {"a|b", "b", true},
          {"a|b", "ab", false},
          {"a|b", "", false},
          {"abc", "abcd", false},
          {"abc", "xabc", false},
          {"", "", true},
          {"", "a", false},
          {"()", "", true},
          {"a|", "", true},
          {"a|", "a", true},
          {"(a|b)c", "bc", true},
          {"(a|b)c", "c", false},
          {"a(b|c(d|e))f", "acef", true},
          {"a(b|c(d|e))f", "acf", false},
          {"]", "]", true},
          {"}", "}", true},
          {"a}", "a}", true},
      },
      regex);
}

// Postfix operators stack: "a+?" makes "a+" optional, so it takes "", and "a{2}{3}" needs 2 * 3 =
// 6 letters. Loops over something that may be empty, such as "(a*)*b", must still come to an end.
// In "(a?){3}a{3}" on "aaa" the optional part has to give up all three letters.
TEST(RxSyntax, PostfixOperatorsAndCounts) {
  expectMatches(
      {
          {"a*", "", true},
          {"a*", "aaaa", true},
          {"a+", "", false},
          {"a+", "aaa", true},
          {"a?", "", true},
          {"a?", "aa", false},
          {"ab*c", "ac", true},
          {"ab*c", "abbbc", true},
          {"(ab)+", "ababab", true},
          {"(ab)+", "aba", false},
          {"a**", "aaa", true},
          {"a+?", "", true},
          {"a+?", "aaa", true},
          {"a{0}", "", true},
          {"a{0}", "a", false},
          {"a{3}", "aa", false},
          {"a{3}", "aaa", true},
          {"a{3}", "aaaa", false},
          {"a{2,}", "a", false},
          {"a{2,}", "aaaaaaa", true},
          {"a{1,3}", "", false},
          {"a{1,3}", "aaa", true},
          {"a{1,3}", "aaaa", false},
          {"a{0,2}", "", true},
          {"(ab){2}", "abab", true},
          {"(ab){2}", "ab", false},
          {"a{2}{3}", "aaaaaa", true},
          {"a{2}{3}", "aaaa", false},
          {"(a|bc){2,3}", "abca", true},
          {"(a|bc){2,3}", "a", false},
          {"[0-9]{4}-[0-9]{2}", "2024-05", true},
          {"[0-9]{4}-[0-9]{2}", "202-05", false},
          {"(a*)*b", "aab", true},
          {"(a*)+", "", true},
          {"(a?){3}a{3}", "aaa", true},
      },
      regex);
}

// Unlike the wildcards of a glob, the dot also takes a slash, besides newline, the zero byte and
// bytes above 127.
TEST(RxSyntax, DotMatchesEveryByte) {
  expectMatches(
      {
          {".", "\n", true},
          {".", nul("", ""), true},
          {".", "\xff", true},
          {".", "", false},
          {"a.c", "a/c", true},
          {".*", "any\nthing", true},
      },
      regex);
}

// Anchors consume nothing: "^" holds at the start or after a newline, "$" at the end or before a
// newline. For "a$.b" on "a\nb", the "$" holds after the a because a newline follows, the dot
// takes that newline and b ends the text. On "axb" the "$" fails.
TEST(RxSyntax, LineAnchors) {
  expectMatches(
      {
          {"^abc$", "abc", true},
          {"^a", "a", true},
          {"a^b", "ab", false},
          {"a$b", "ab", false},
          {"a$\n^b", "a\nb", true},
          {"a.^b", "a\nb", true},
          {"a.^b", "axb", false},
          {"a$.b", "a\nb", true},
          {"a$.b", "axb", false},
          {"(^|x)y", "y", true},
          {"(^|x)y", "xy", true},
          {"(^|x)y", "zy", false},
          {"a(b|$)", "a", true},
          {"a(b|$)", "ab", true},
          {".*\n^$", "text\n", true},
          {"^*a", "a", true},
      },
      regex);
}

// Inside brackets a backslash is an ordinary member, a "]" placed first is a member, and a "-" at
// either end is literal. A complemented set also takes newline and the zero byte. The last two
// rows use a range that starts at the zero byte, so the pattern must be handled by length.
TEST(RxSyntax, BracketExpressions) {
  expectMatches(
      {
          {"[abc]", "b", true},
          {"[abc]", "d", false},
          {"[a-c]x", "bx", true},
          {"[a-c]", "d", false},
          {"[^a]", "b", true},
          {"[^a]", "a", false},
          {"[^a]", "\n", true},
          {"[^a]", nul("", ""), true},
          {"[^a]", "\xff", true},
          {"[]a]", "]", true},
          {"[]a]", "a", true},
          {"[^]a]", "]", false},
          {"[^]a]", "b", true},
          {"[a-]", "-", true},
          {"[-a]", "-", true},
          {"[a-]", "b", false},
          {"[\\]", "\\", true},
          {"[.]", "x", false},
          {"[*+?{|()]+", "*+?{|()", true},
          {"[[:digit:]]+", "0129", true},
          {"[[:digit:]]", "a", false},
          {"[[:alpha:]_][[:alnum:]_]*", "_x9", true},
          {"[[:alpha:]]", "9", false},
          {"[[:upper:]]", "a", false},
          {"[[:lower:]]", "a", true},
          {"[[:space:]]", "\t", true},
          {"[[:blank:]]", "\n", false},
          {"[[:xdigit:]]+", "09afAF", true},
          {"[[:xdigit:]]", "g", false},
          {"[[:punct:]]", "!", true},
          {"[[:punct:]]", "a", false},
          {"[[:cntrl:]]", "\x7f", true},
          {"[[:print:]]", " ", true},
          {"[[:graph:]]", " ", false},
          {"[^[:alpha:]]", "a", false},
          {"[^[:alpha:]]", "1", true},
          {"[[=e=]]", "e", true},
          {"[[=e=]]", "f", false},
          {"[[.-.]]", "-", true},
          {"[[.a.]-c]", "b", true},
          {"[a-[.c.]]", "c", true},
          {"[a-[.c.]]", "d", false},
          {"[[]", "[", true},
          {nul("[", "-\x1f]"), "\x05", true},
          {nul("[", "-\x1f]"), "a", false},
      },
      regex);
}

// Each special character must match itself once escaped. The check against "x" catches an escaped
// dot that still acts as a wildcard.
TEST(RxSyntax, EscapedSpecialCharacters) {
  for (char c : std::string("|()*+?[.^${\\")) {
    std::string pattern = std::string("\\") + c;
    EXPECT_TRUE(Rx::matchString(Rx::rx(pattern), std::string(1, c))) << pattern;
    EXPECT_FALSE(Rx::matchString(Rx::rx(pattern), "x")) << pattern;
  }
  EXPECT_TRUE(Rx::matchString(Rx::rx("a\\.b"), "a.b"));
  EXPECT_FALSE(Rx::matchString(Rx::rx("a\\.b"), "axb"));
  // The "+" binds to the escaped parenthesis alone, so "(a))" matches while "(a)a" does not.
  EXPECT_TRUE(Rx::matchString(Rx::rx("\\(a\\)+"), "(a)"));
  EXPECT_TRUE(Rx::matchString(Rx::rx("\\(a\\)+"), "(a))"));
  EXPECT_FALSE(Rx::matchString(Rx::rx("\\(a\\)+"), "(a)a"));
}

TEST(RxSyntax, NulBytesInPatternAndSubject) {
  EXPECT_TRUE(Rx::matchString(Rx::rx(nul("a", "b")), nul("a", "b")));
  EXPECT_FALSE(Rx::matchString(Rx::rx(nul("a", "b")), "a"));
  // The subject is one byte longer than the pattern, so stopping at the zero byte would wrongly
  // match.
  EXPECT_FALSE(Rx::matchString(Rx::rx("a"), nul("a", "")));
}

// Covers escapes of characters that are not special, operators with nothing to repeat, unclosed
// groups and sets, and bad counts. An opening brace has to begin a valid count, although a lone
// closing one is literal. In the last entry each count is modest, but nested they ask for 100 *
// 100 * 100 = 1,000,000 copies.
TEST(RxErrors, MalformedExpressionsAreRejected) {
  const std::vector<std::string> bad = {
      "\\d",     "\\]",     "\\}",    "\\n",      "a\\",      "*a",        "+a",       "?a",
      "{1}",     "a|*b",    "(*a)",   "a)",       "(a",       "((a)",      ")",        "a{",
      "a{2",     "a{,2}",   "a{}",    "a{x}",     "a{3,1}",   "a{2,x}",    "[abc",     "[",
      "[]",      "[^]",     "[z-a]",  "[[:foo:]]", "[[:alpha:]", "[[=ab=]]", "[[.ab.]]", "a{99999999999}",
      "((a{100}){100}){100}",
  };
  for (const auto& p : bad) { EXPECT_THROW(Rx::rx(p), Rx::ParseError) << p; }
}

// Neither wildcards nor sets take a slash, even when the set lists it, as in "x[/]y". Both "!" and
// "^" complement a set. A backslash escapes inside a glob's set, unlike in a regular expression's.
// Commas outside braces, and operators such as "+" or "|", are plain text.
TEST(RxGlob, WildcardsAndSets) {
  expectMatches(
      {
          {"*.o", "a.o", true},
          {"*.o", "a.c", false},
          {"*.o", "a/b.o", false},
          {"*", "", true},
          {"*", "a/b", false},
          {"a?c", "abc", true},
          {"a?c", "ac", false},
          {"a?c", "a/c", false},
          {"a*", "a/", false},
          {"*/*", "a/b", true},
          {"a/*/c", "a/b/c", true},
          {"a/*/c", "a/b/x/c", false},
          {"[abc]x", "bx", true},
          {"[abc]x", "dx", false},
          {"[a-c]", "c", true},
          {"[!a]", "b", true},
          {"[!a]", "a", false},
          {"[^a]", "a", false},
          {"[!a]", "/", false},
          {"x[/]y", "x/y", false},
          {"[]a]", "]", true},
          {"[!]a]", "]", false},
          {"[!]a]", "b", true},
          {"[-a]", "-", true},
          {"[a-]", "-", true},
          {"[\\]]", "]", true},
          {"\\*", "*", true},
          {"\\*", "x", false},
          {"\\?", "?", true},
          {"\\[a]", "[a]", true},
          {"\\\\", "\\", true},
          {"a,b", "a,b", true},
          {"a}", "a}", true},
          {"(a|b)+", "(a|b)+", true},
          {"(a|b)+", "a", false},
          {"a.c", "abc", false},
          {"^$", "^$", true},
      },
      globDot);
}

TEST(RxGlob, BraceAlternatives) {
  expectMatches(
      {
          {"{a,b}.txt", "a.txt", true},
          {"{a,b}.txt", "b.txt", true},
          {"{a,b}.txt", "c.txt", false},
          {"{a,b}.txt", "{a,b}.txt", false},
          {"\\{a,b}", "{a,b}", true},
          {"\\{a,b}", "a", false},
          {"{a,{b,c}x}y", "ay", true},
          {"{a,{b,c}x}y", "cxy", true},
          {"{a,{b,c}x}y", "by", false},
          {"x{,y}", "x", true},
          {"x{,y}", "xy", true},
          {"{a,b}{c,d}", "bd", true},
          {"{a,b}{c,d}", "ab", false},
          {"{a\\,b}", "a,b", true},
          {"{a\\,b}", "a", false},
          {"{a}", "a", true},
          {"{}x", "x", true},
          {"{*.c,Makefile}", "x.c", true},
          {"{*.c,Makefile}", "Makefile", true},
          {"{*.c,Makefile}", "x.h", false},
          {"{x/*,y}", "x/z", true},
          {"{x/*,y}", "x/.z", false},
          {"{.*,y}", ".z", true},
      },
      globDot);
}

// A wildcard never takes the leading dot of a component; a literal dot does.
TEST(RxGlob, LeadingDotRule) {
  // The rule depends on the position in the subject, not in the pattern. For "*?" on ".", the star
  // can take nothing, so "?" faces a leading dot and is refused; on "a." the star takes the a and
  // "?" may take the dot. In "*.o" on ".o" the literal dot does the taking.
  expectMatches(
      {
          {"*", ".profile", false},
          {".*", ".profile", true},
          {"?profile", ".profile", false},
          {"[.p]profile", ".profile", false},
          {"[.p]rofile", "profile", true},
          {"[!a]x", ".x", false},
          {"*?", ".", false},
          {"*?", ".a", false},
          {"*?", "a.", true},
          {"**", ".a", false},
          {"*[.x]", ".", false},
          {"*[.x]", "a.", true},
          {"*.o", ".o", true},
          {"a*", "a.b", true},
          {"a/*", "a/.b", false},
          {"a/.*", "a/.b", true},
          {"*/x", ".git/x", false},
          {"*/x", "a.git/x", true},
          {"x*", "x.", true},
      },
      globDot);
  // With the rule off, the leading dot is taken like another character, but a slash is still
  // refused.
  expectMatches(
      {
          {"*", ".profile", true},
          {"?profile", ".profile", true},
          {"[.p]profile", ".profile", true},
          {"a/*", "a/.b", true},
          {"*?", ".", true},
          {"[!a]", "/", false},
          {"*", "a/b", false},
      },
      globNoDot);
}

// A "]" right after the opening bracket is a member, so "[]" is never closed. Likewise the escaped
// brace in "{a\\}" does not end its group.
TEST(RxGlob, MalformedGlobsAreRejected) {
  for (const char* p : {"{a", "a{b,c", "{a,{b}", "a\\", "{a\\}", "[ab", "[", "[!", "[]", "[z-a]", "[a\\"})
    EXPECT_THROW(Rx::glob(p, true), Rx::ParseError) << p;
}

TEST(RxCombinators, SeqAltLiteral) {
  // No alternatives means no match, not even of the empty text, whereas an empty sequence matches
  // exactly the empty text.
  Rx::Regexp none = Rx::alt({});
  EXPECT_FALSE(Rx::matchString(none, ""));
  EXPECT_FALSE(Rx::matchString(none, "a"));
  EXPECT_FALSE(Rx::matchString(Rx::Regexp(), ""));
  EXPECT_TRUE(Rx::matchString(Rx::seq({}), ""));
  EXPECT_FALSE(Rx::matchString(Rx::seq({}), "a"));

  // The literal keeps "*." as plain characters between two parts that are parsed as patterns.
  Rx::Regexp s = Rx::seq({Rx::rx("a+"), Rx::literal("*."), Rx::glob("{x,y}", true)});
  EXPECT_TRUE(Rx::matchString(s, "aa*.y"));
  EXPECT_FALSE(Rx::matchString(s, "aa*.z"));
  EXPECT_FALSE(Rx::matchString(s, "aaxy"));

  // An alternative that matches nothing leaves the others as they are.
  Rx::Regexp a = Rx::alt({Rx::literal("one"), Rx::rx("t(wo|hree)"), none});
  for (const char* yes : {"one", "two", "three"}) { EXPECT_TRUE(Rx::matchString(a, yes)) << yes; }
  for (const char* no : {"", "on", "twothree"}) { EXPECT_FALSE(Rx::matchString(a, no)) << no; }

  EXPECT_TRUE(Rx::matchString(Rx::literal("(a|b)*"), "(a|b)*"));
  EXPECT_FALSE(Rx::matchString(Rx::literal("(a|b)*"), "a"));
}

TEST(RxCombinators, SearchFindsASubstring) {
  Rx::Regexp r = Rx::rx("b+c");
  EXPECT_TRUE(Rx::searchString(r, "abbcd"));
  EXPECT_TRUE(Rx::searchString(r, "bc"));
  EXPECT_FALSE(Rx::searchString(r, "abd"));
  EXPECT_FALSE(Rx::matchString(r, "abbcd"));
  // The "^" also holds after a newline, so the x on the second line is found.
  EXPECT_TRUE(Rx::searchString(Rx::rx("^x"), "a\nxy"));
  EXPECT_FALSE(Rx::searchString(Rx::rx("^x"), "axy"));
}

// Each row gives the answer as built and the answer after folding. Folding also covers Latin-1
// letters above 127, so a fixed distance of 32 between two bytes is not enough to pair them.
TEST(RxCase, CaseInsensitiveFoldsLettersOnly) {
  struct Case {
    std::string pattern, subject;
    bool sensitive, insensitive;
  };
  const std::vector<Case> cases = {
      {"abc", "ABC", false, true},
      {"ABC", "abc", false, true},
      {"aBc", "AbC", false, true},
      {"[a-c]+", "BCA", false, true},
      // A complemented set holds 'A', so its folded form holds 'a' as well.
      {"[^a]", "A", true, true},
      {"[^a]", "a", false, true},
      {"[^a]", "b", true, true},
      {"[[:upper:]]", "q", false, true},
      {"\xc0", "\xe0", false, true},   // Latin-1 capital and small A grave
      {"\xde", "\xfe", false, true},   // thorn
      {"\xd6", "\xf6", false, true},
      {"\xd7", "\xf7", false, false},  // multiplication and division signs are not letters
      {"\xdf", "\xff", false, false},
      {"1", "1", true, true},
      {"@", "`", false, false},  // 64 and 96 are 32 apart but not letters
      {"\\[", "{", false, false},
      {"x.z", "X\nZ", false, true},
  };
  for (const auto& c : cases) {
    Rx::Regexp r = Rx::rx(c.pattern);
    EXPECT_EQ(Rx::matchString(r, c.subject), c.sensitive) << c.pattern << " on " << c.subject;
    // The folded expression is made from r, which the check above has already used in its
    // sensitive form.
    EXPECT_EQ(Rx::matchString(Rx::caseInsensitive(r), c.subject), c.insensitive) << c.pattern << " on " << c.subject;
  }
  // Folding stays with the part it wraps: "AB" is accepted for "ab", but the c outside must match
  // exactly, so "ABC" fails.
  Rx::Regexp mixed = Rx::seq({Rx::caseInsensitive(Rx::literal("ab")), Rx::literal("c")});
  EXPECT_TRUE(Rx::matchString(mixed, "ABc"));
  EXPECT_FALSE(Rx::matchString(mixed, "ABC"));
}

// Matching must not backtrack: an expression with exponentially many ways to split
// the subject keeps a handful of automaton states however long the subject is.
TEST(RxEngine, AmbiguousExpressionsUseFewStates) {
  Rx::Regexp r = Rx::rx("(a|aa)*b");
  // The ways to split a run of a's into pieces of one and two grow exponentially with its length,
  // so trying them in turn would never finish here.
  std::string as(100000, 'a');
  EXPECT_FALSE(Rx::matchString(r, as));
  EXPECT_TRUE(Rx::matchString(r, as + "b"));
  EXPECT_FALSE(Rx::matchString(r, as + "ba"));
  // Read after subjects of about 100,000 bytes, so a count that grew with the length would far
  // exceed this bound.
  EXPECT_LE(Rx::automatonStates(r), 6u);

  // Stars nested over a part that may be empty give one more source of ambiguity, which must not
  // add states either.
  Rx::Regexp nested = Rx::rx("((a*)*|b)*c");
  EXPECT_TRUE(Rx::matchString(nested, std::string(50000, 'a') + "bc"));
  EXPECT_LE(Rx::automatonStates(nested), 6u);
}

TEST(RxEngine, CopiesShareTheCompiledAutomaton) {
  Rx::Regexp r = Rx::rx("x[0-9]+");
  // Nothing is built until the first match, so a new expression costs no automaton memory.
  EXPECT_EQ(Rx::automatonMemory(r), 0u);
  Rx::Regexp copy = r;
  EXPECT_TRUE(Rx::matchString(copy, "x12"));
  // The match ran on the copy, so memory seen through r shows that the two share one automaton.
  EXPECT_GT(Rx::automatonMemory(r), 0u);
  EXPECT_EQ(Rx::automatonStates(r), Rx::automatonStates(copy));
  size_t before = Rx::automatonStates(r);
  // "x99" takes the same steps as "x12", an x and then two digits, so the states already built are
  // enough.
  EXPECT_TRUE(Rx::matchString(r, "x99"));
  EXPECT_EQ(Rx::automatonStates(r), before);
}

// "a" twelve bytes before the end: the deterministic automaton has about 2^13 states,
// far past the small cache budget set here, so the cache is rebuilt in the middle of a
// subject. The answers must stay right across rebuilds and the memory bounded.
TEST(RxEngine, StateCacheRebuildKeepsAnswers) {
  // This is 65,536 bytes; the check below allows up to twice that.
  constexpr size_t budget = 64 << 10;
  Rx::setStateBudgetForTests(budget);
  Rx::Regexp r = Rx::rx("[ab]*a[ab]{12}");
  // The fixed seed gives the same subjects on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string s;
  size_t maxStates = 0;
  for (int round = 0; round < 6; ++round) {
    // The subject grows by 5,000 bytes a round up to 30,000, giving the automaton ever more
    // distinct histories to track.
    for (int i = 0; i < 5000; ++i) s += (gen() & 1) ? 'a' : 'b';
    for (char c : {'a', 'b'}) {
      // Exactly twelve bytes follow this one, so the pattern needs an a here, and the letter
      // written decides the answer whatever the random bytes hold.
      s[s.size() - 13] = c;
      EXPECT_EQ(Rx::matchString(r, s), c == 'a') << round;
      EXPECT_LT(Rx::automatonMemory(r), 2 * budget);
      // Keeps the highest count, because a rebuild can leave fewer states than there were before.
      maxStates = std::max(maxStates, Rx::automatonStates(r));
    }
  }
  // Raises the budget to 32 MiB, since the low setting would otherwise carry over into later
  // tests.
  Rx::setStateBudgetForTests(size_t(32) << 20);
  // Shows that the subjects really drove the automaton through many states; with only a handful,
  // the answers above would say little about rebuilding.
  EXPECT_GT(maxStates, 100u);
  // The same expression must still answer rightly after the budget has changed: these are the
  // shortest texts it can decide on, thirteen bytes, with and without the a in front.
  EXPECT_TRUE(Rx::matchString(r, "a" + std::string(12, 'b')));
  EXPECT_FALSE(Rx::matchString(r, std::string(13, 'b')));
}

}  // namespace
