// Testing the entries of a directory from where its path left the matcher must give
// exactly the answers of matching each whole path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PathsTestSupport.h"
#include "paths/Pred.h"
#include "paths/Rx.h"
#include "startup/Util.h"

namespace {

// Registration is permanent, so the predicate is created once per program.
Pred::Pred& pred() {
  static Pred::Pred p = Pred::create("tprefixpred", "patterns for the prefix tests");
  return p;
}

class PredPrefix : public ::testing::Test {
 protected:
  void SetUp() override { Pred::preference(pred()).set({}); }
  void TearDown() override {
    Pred::preference(pred()).set({});
    Rx::setStateBudgetForTests(size_t(32) << 20);
  }
};

const std::vector<std::string> paths = {
    "a",          "a.o",         "dir",           "dir/a.o",         "dir/sub",        "dir/sub/a.o",
    "dir/sub/b",  "x/dir/a.o",   ".hidden",       "dir/.hidden",     "dir/.hidden/x",  "Dir/A.O",
    "core",       "dir/core",    "dir/core/keep", "tmp",             "tmp/x",          "tmp/x/y/z",
    "a\nb",       "dir/a\nb.o",  "build",         "src/build/out.o", "src/build",      "src/builder",
    "e\xc3\xa9",  "DIR/SUB/B",   "dir/sub/a.o/c", "very/deep/path/of/many/levels/file.txt",
};

// The predicate's answer for every path, and for every ancestor on the way, computed
// from the root down the way a scan does, equals test on the whole text.
void expectEqualToWholeMatches(const std::string& what) {
  for (const std::string& path : paths) {
    Pred::Prefix dir = Pred::prefix(pred(), "");
    std::string sofar;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      std::string name = path.substr(start, slash - start);
      sofar = sofar.empty() ? name : sofar + "/" + name;
      EXPECT_EQ(Pred::testChild(pred(), dir, sofar, name), Pred::test(pred(), sofar)) << what << ": " << sofar;
      // Starting from the directory's whole path gives the same prefix as the walk.
      EXPECT_EQ(Pred::testChild(pred(), Pred::prefix(pred(), sofar), sofar + "/n", "n"),
                Pred::test(pred(), sofar + "/n"))
          << what << ": " << sofar << "/n";
      dir = Pred::childPrefix(pred(), dir, sofar, name);
      start = slash + 1;
    }
  }
}

TEST_F(PredPrefix, EntriesTestedFromTheirDirectoryMatchAsTheirWholePaths) {
  const std::vector<Prefs::StringList> patternSets = {
      {},
      {"Name *.o"},
      {"Path dir/*.o"},
      {"Path dir"},
      {"Name .*"},
      {"Path dir/*"},
      {"Name {core,tmp}"},
      {"Path tmp/*/y"},
      {"Regex .*/build(/.*)?"},
      {"Regex ^dir/sub$"},
      {"Regex a$"},
      {"Regex (^|.*/)a\\.o"},
      {"Regex .*\nb.*"},
      {"Name e\xc3\xa9"},
      {"Path very/deep/*/of/*/levels/file.txt"},
      {"Name *.o", "Path tmp", "Regex dir/sub/.*", "Name .hidden"},
  };
  for (bool insensitive : {false, true}) {
    PathsTest::CaseGuard mode(insensitive);
    for (const Prefs::StringList& set : patternSets) {
      Pred::preference(pred()).set(set);
      std::string what = (insensitive ? "case-insensitive " : "") +
                         Util::concatMap(" | ", [](const std::string& p) { return p; }, set);
      expectEqualToWholeMatches(what);
    }
  }
}

TEST_F(PredPrefix, APrefixMadeUnderOtherPatternsOrAnotherCaseModeIsNotUsed) {
  Pred::preference(pred()).set({"Path dir/*.o"});
  Pred::Prefix dir = Pred::prefix(pred(), "dir");
  EXPECT_TRUE(Pred::testChild(pred(), dir, "dir/a.o", "a.o"));

  // The whole path decides, for the entry and for a subdirectory's prefix.
  Pred::preference(pred()).set({"Path other/*.o", "Path other/sub/*.c"});
  EXPECT_FALSE(Pred::testChild(pred(), dir, "dir/a.o", "a.o"));
  EXPECT_TRUE(Pred::testChild(pred(), dir, "other/a.o", "a.o"));
  EXPECT_TRUE(Pred::testChild(pred(), Pred::childPrefix(pred(), dir, "other/sub", "sub"), "other/sub/a.c", "a.c"));

  Pred::preference(pred()).set({"Path dir/*.o"});
  Pred::Prefix sensitive = Pred::prefix(pred(), "DIR");
  EXPECT_FALSE(Pred::testChild(pred(), sensitive, "DIR/a.o", "a.o"));
  PathsTest::CaseGuard mode(true);
  EXPECT_TRUE(Pred::testChild(pred(), sensitive, "DIR/a.o", "a.o"));
}

TEST_F(PredPrefix, AMatcherDroppingItsStatesDuringTheWalkStillAnswersAsTheWholeMatch) {
  // A budget this small makes the automaton start again every few states, so many
  // prefixes a walk holds lapse before they are used.
  Rx::setStateBudgetForTests(2048);
  Pred::preference(pred()).set({"Name *.o", "Path dir/sub/*", "Regex .*/build(/.*)?", "Name {core,tmp}"});
  for (bool insensitive : {false, true}) {
    PathsTest::CaseGuard mode(insensitive);
    expectEqualToWholeMatches(insensitive ? "small budget, case-insensitive" : "small budget");
  }
}

TEST(RxPosition, ResumingFromAPrefixMatchesAsTheWholeText) {
  const Rx::Regexp r = Rx::rx("(ab|a)*c$");
  const std::vector<std::string> texts = {"", "c", "abc", "aabac", "ab", "abx", "abcc", "a\nc", "xc"};
  for (const std::string& t : texts)
    for (size_t cut = 0; cut <= t.size(); ++cut) {
      Rx::Position at = Rx::resume(r, Rx::resume(r, Rx::start(r), t.substr(0, cut)), t.substr(cut));
      ASSERT_TRUE(at.known());
      EXPECT_EQ(Rx::accepts(r, at), Rx::matchString(r, t)) << t << " cut at " << cut;
    }
  Rx::Position deadEnd = Rx::resume(r, Rx::start(r), "x");
  EXPECT_TRUE(Rx::dead(deadEnd));
  EXPECT_TRUE(Rx::dead(Rx::resume(r, deadEnd, "c")));
  // A position of another expression is never used.
  const Rx::Regexp other = Rx::rx("x.*");
  EXPECT_FALSE(Rx::resume(other, Rx::start(r), "x").known());
  EXPECT_FALSE(Rx::accepts(other, Rx::start(r)));
}

}  // namespace
