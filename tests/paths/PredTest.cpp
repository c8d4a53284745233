/*
 * Checks how a predicate's pattern list decides paths and attaches values to them. The tests write
 * the list through the predicate's preference or through command-line parsing, then ask Pred::test
 * for a yes or no and Pred::assoc for the text after the arrow. The two predicates and the case
 * mode outlive a test, so the fixture empties both lists and turns the case mode off before each
 * one. Messages for bad patterns are compared as whole texts, so a change of wording fails here.
 */
#include "paths/Pred.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/Case.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

// Registration is permanent, so the test predicates are created once per program.
struct TestPreds {
  Pred::Pred pred = Pred::create("tpred", "patterns for tests");
  Pred::Pred other = Pred::create("tpredother", "more patterns for tests");
};

// The static is built at the first call, and later calls hand back the same two predicates with
// whatever lists they then hold.
TestPreds& preds() {
  static TestPreds p;
  return p;
}

class PredTest : public ::testing::Test {
 protected:
  // A reference, so a list set through it stays on the shared predicate after the fixture object
  // is gone.
  Pred::Pred& pred = preds().pred;
  void SetUp() override {
    Pred::preference(preds().pred).set({});
    Pred::preference(preds().other).set({});
    Case::someHostIsInsensitive.set(false);
  }
  // Only the case mode is put back here; lists left by a test are cleared by the next SetUp.
  void TearDown() override { Case::someHostIsInsensitive.set(false); }
  // Replaces the whole list, while add keeps the earlier patterns and puts the new one before
  // them.
  void patterns(const Prefs::StringList& list) { Pred::preference(pred).set(list); }
  // Takes the command-line route, which validates the pattern; the "usage" text opens the message
  // of the Fatal thrown for a bad one.
  void add(const std::string& pattern) { Prefs::parseArgumentVector({"duplia", "-tpred", pattern}, "usage"); }
};

// Turns the outcome into a string so that tables can compare it; an exception of another type
// passes through and fails the test.
std::string illegalValueText(const std::string& pattern) {
  try {
    Pred::compilePattern(pattern);
  } catch (const Prefs::IllegalValue& e) {
    return e.text();
  }
  return "(accepted)";
}

// Path must cover the path from its root, Name may have directories in front, and Regex must cover
// the whole text. So "Name core" takes x/core but not xcore or x/core/y. Wildcards of Name leave a
// leading dot alone, while "Regex x/.*" takes x/.hidden.
TEST_F(PredTest, PatternsMatchWholePaths) {
  struct Case {
    std::string pattern, path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Name *.o", "a.o", true},
      {"Name *.o", "dir/a.o", true},
      {"Name *.o", "dir/sub/a.o", true},
      {"Name *.o", "a.o/b", false},
      {"Name *.o", "a.os", false},
      {"Path dir/*.o", "dir/a.o", true},
      {"Path dir/*.o", "dir/sub/a.o", false},
      {"Path dir/*.o", "x/dir/a.o", false},
      {"Path dir", "dir", true},
      {"Path dir", "dir/a", false},
      {"Path a/{b,c/d}", "a/c/d", true},
      {"Name *", ".profile", false},
      {"Name *", "dir/.profile", false},
      {"Name *", "dir/profile", true},
      {"Name .*", ".profile", true},
      {"Name .*", "dir/.profile", true},
      {"Name .*", "profile", false},
      {"Name {a,b}.txt", "a.txt", true},
      {"Name {a,b}.txt", "d/b.txt", true},
      {"Name {a,b}.txt", "c.txt", false},
      {"Name \\{a,b}", "{a,b}", true},
      {"Name \\{a,b}", "a", false},
      {"Name   core  ", "x/core", true},
      {"Name core", "x/core/y", false},
      {"Name core", "xcore", false},
      {"Name a/b", "x/a/b", true},
      {"Name [!.]*~", "x/file~", true},
      {"Regex a|b", "a", true},
      {"Regex a|b", "b", true},
      {"Regex a|b", "ab", false},
      {"Regex .*\\.tmp", "dir/x.tmp", true},
      {"Regex .*\\.tmp", "dir/x.tmp/y", false},
      {"Regex   (x|y)/.*  ", "y/z", true},
      {"Regex x/.*", "x/.hidden", true},
      {"Name x -> v", "d/x", true},
  };
  for (const auto& c : cases) {
    // The list is replaced for each case, so no earlier pattern can supply the match.
    patterns({c.pattern});
    EXPECT_EQ(Pred::test(pred, c.path), c.expected) << c.pattern << " on " << c.path;
  }
}

TEST_F(PredTest, AnyPatternOfTheListMatches) {
  patterns({"Name *.o", "Path build", "Regex tmp[0-9]+"});
  for (const char* yes : {"a.o", "x/y.o", "build", "tmp42"}) { EXPECT_TRUE(Pred::test(pred, yes)) << yes; }
  // Here build/x fails because Path does not reach below its match, and x/tmp1 because Regex must
  // cover the directory too.
  for (const char* no : {"", "build/x", "tmp", "x/tmp1", "a.c"}) { EXPECT_FALSE(Pred::test(pred, no)) << no; }
}

TEST_F(PredTest, EmptyPredicateMatchesNothing) {
  for (const char* path : {"", "a", "a/b", ".x"}) { EXPECT_FALSE(Pred::test(pred, path)) << path; }
}

// With one arrow the message quotes only the part before it, so "Glob *.o -> v" is reported as
// "Glob *.o " with its trailing blank. With two arrows the whole pattern is quoted.
TEST_F(PredTest, ErrorTexts) {
  struct Case {
    std::string pattern, text;
  };
  const std::string keywords = "\nA pattern must be introduced by one of the following keywords:\n    Name, Path, or Regex.";
  // Starts with the closing quote because each row supplies the opening one and the pattern.
  const std::string slash = "\"\n'Path' patterns may not begin with a slash; only relative paths are allowed.";
  const std::vector<Case> cases = {
      {"Name a -> b -> c", "Malformed pattern: \"Name a -> b -> c\"\nOnly one instance of -> allowed."},
      {"Name a->->", "Malformed pattern: \"Name a->->\"\nOnly one instance of -> allowed."},
      {"Path /x", "Malformed pattern: \"Path /x" + slash},
      {"Path   /x -> v", "Malformed pattern: \"Path   /x " + slash},
      {"name x", "bad pattern: name x" + keywords},
      {" Name x", "bad pattern:  Name x" + keywords},
      {"Name", "bad pattern: Name" + keywords},
      {"Name\tx", "bad pattern: Name\tx" + keywords},
      {"Glob *.o -> v", "bad pattern: Glob *.o " + keywords},
      {"", "bad pattern: " + keywords},
      {"Regex \\d", "Malformed pattern \"Regex \\d\"."},
      {"Regex (a", "Malformed pattern \"Regex (a\"."},
      {"Regex a) -> v", "Malformed pattern \"Regex a) \"."},
      {"Name {a,b", "Malformed pattern \"Name {a,b\"."},
      {"Path x\\", "Malformed pattern \"Path x\\\"."},
      {"Name [ab", "Malformed pattern \"Name [ab\"."},
  };
  for (const auto& c : cases) { EXPECT_EQ(illegalValueText(c.pattern), c.text) << c.pattern; }
  // An arrow needs no blanks around it, and nothing has to follow it.
  for (const char* good : {"Name x", "Path a/b", "Regex .*", "Name x ->", "Name x->y", "Path  x"})
    EXPECT_EQ(illegalValueText(good), "(accepted)") << good;
}

TEST_F(PredTest, AddedValuesAreValidatedAndPutInFront) {
  add("Name first");
  add("Regex sec(ond)?");
  EXPECT_EQ(Pred::preference(pred).get(), (Prefs::StringList{"Regex sec(ond)?", "Name first"}));
  EXPECT_TRUE(Pred::test(pred, "d/first"));
  EXPECT_TRUE(Pred::test(pred, "second"));

  try {
    add("Path /abs");
    FAIL() << "a malformed pattern was accepted";
  } catch (const Util::Fatal& e) {
    // A command-line error carries the usage text in front, whereas the profile error below names
    // the file and line instead.
    EXPECT_EQ(e.text(),
              "usage \nMalformed pattern: \"Path /abs\"\n'Path' patterns may not begin with a slash; "
              "only relative paths are allowed.\n");
  }
  try {
    Prefs::applyProfileLines({{"test.prf", 3, "tpred", "Regex \\d"}});
    FAIL() << "a malformed pattern was accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text(), "File \"test.prf\", line 3: Malformed pattern \"Regex \\d\".");
  }
  // Neither rejected pattern reached the list, and the accepted ones kept their order.
  EXPECT_EQ(Pred::preference(pred).get(), (Prefs::StringList{"Regex sec(ond)?", "Name first"}));
}

TEST_F(PredTest, PreferenceIsRegisteredWithItsHelp) {
  bool found = false;
  // The fixture's reference has already registered the predicate when the options are read.
  for (const auto& o : Prefs::optionList())
    if (o.key == "-tpred") {
      found = true;
      EXPECT_TRUE(Util::endsWith(o.help, " add a pattern to the tpred list")) << o.help;
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(Pred::name(pred), "tpred");
}

// Each add goes to the front, so the newest pattern with a value wins over older ones that match
// as well.
TEST_F(PredTest, AssocGivesTheNewestMatchingValue) {
  // Blanks around the value are dropped, but the one inside "mtool -q" stays.
  add("Name *.doc -> mtool -q  ");
  EXPECT_EQ(Pred::assoc(pred, "dir/a.doc"), "mtool -q");
  EXPECT_THROW(Pred::assoc(pred, "a.txt"), Util::NotFound);

  add("Name *.txt");  // no value: matches for test, never for assoc
  EXPECT_TRUE(Pred::test(pred, "a.txt"));
  EXPECT_THROW(Pred::assoc(pred, "a.txt"), Util::NotFound);

  add("Path special.doc -> other");
  EXPECT_EQ(Pred::assoc(pred, "special.doc"), "other");
  EXPECT_EQ(Pred::assoc(pred, "x/special.doc"), "mtool -q");

  // An arrow with nothing after it gives an empty value, which differs from having no value and
  // throwing NotFound.
  add("Name x ->");
  EXPECT_EQ(Pred::assoc(pred, "x"), "");

  // special.doc now matches three patterns with values, and the one in front decides.
  add("Regex .*\\.doc->   last");
  EXPECT_EQ(Pred::assoc(pred, "special.doc"), "last");
}

TEST_F(PredTest, IgnorecaseAppliesToTestButNotToAssoc) {
  patterns({"Name *.TXT -> x"});
  EXPECT_FALSE(Pred::test(pred, "a.txt"));

  // Only the mode changes here, not the list, so an answer kept from the sensitive mode would be
  // wrong.
  Case::someHostIsInsensitive.set(true);
  EXPECT_TRUE(Pred::test(pred, "a.txt"));
  EXPECT_TRUE(Pred::test(pred, "D/A.tXt"));
  EXPECT_THROW(Pred::assoc(pred, "a.txt"), Util::NotFound);
  // The exact spelling still finds its value while the insensitive mode is on.
  EXPECT_EQ(Pred::assoc(pred, "a.TXT"), "x");

  Case::someHostIsInsensitive.set(false);
  EXPECT_FALSE(Pred::test(pred, "a.txt"));
  EXPECT_TRUE(Pred::test(pred, "a.TXT"));
}

TEST_F(PredTest, ListChangesAreSeenByTestAndAssoc) {
  patterns({"Name a -> 1"});
  EXPECT_TRUE(Pred::test(pred, "a"));
  EXPECT_EQ(Pred::assoc(pred, "a"), "1");

  patterns({"Name b -> 2"});
  EXPECT_FALSE(Pred::test(pred, "a"));
  EXPECT_TRUE(Pred::test(pred, "b"));
  EXPECT_EQ(Pred::assoc(pred, "b"), "2");
  EXPECT_THROW(Pred::assoc(pred, "a"), Util::NotFound);

  // Same length, one pattern changed in place.
  Prefs::StringList list = {"Name c -> 3", "Name d"};
  patterns(list);
  EXPECT_TRUE(Pred::test(pred, "d"));
  // A check of the list's length alone would miss this change and go on matching "Name d".
  list[1] = "Name e";
  patterns(list);
  EXPECT_FALSE(Pred::test(pred, "d"));
  EXPECT_TRUE(Pred::test(pred, "e"));

  patterns({});
  EXPECT_FALSE(Pred::test(pred, "c"));
  EXPECT_THROW(Pred::assoc(pred, "c"), Util::NotFound);
}

TEST_F(PredTest, PredicatesAreIndependentAndCopiesShareState) {
  patterns({"Name a"});
  Pred::preference(preds().other).set({"Name b"});
  Pred::Pred copy = pred;
  EXPECT_TRUE(Pred::test(copy, "a"));
  EXPECT_FALSE(Pred::test(copy, "b"));
  EXPECT_TRUE(Pred::test(preds().other, "b"));
  EXPECT_FALSE(Pred::test(preds().other, "a"));
  // Only the copy was asked so far, so memory seen through pred shows that both use one automaton.
  EXPECT_GT(Pred::automatonMemory(pred), 0u);
}

TEST_F(PredTest, TestIsTracedUnderPred) {
  patterns({"Name *.o"});
  TestSupport::PrefGuard debugPred(Trace::debugPref, Prefs::StringList{"pred"});
  // Descriptor 2 is standard error, where the trace lines are expected; finish hands over the text
  // written since this point.
  TestSupport::CaptureFd err(2);
  Pred::test(pred, "d/x.o");
  Pred::test(pred, "d/x.c");
  std::string text = err.finish();
  EXPECT_EQ(text, "[pred] tpred 'd/x.o' = true\n[pred] tpred 'd/x.c' = false\n");
}

}  // namespace
