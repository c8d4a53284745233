// The review of items with typed answers (standard input is not a terminal here, so
// every key is the first character of a line): prompts, per-item commands, redraws,
// the propagation question and the other questions, with their effect on the replicas.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// One scripted review session as data. TypedAnswers brings both replicas to f = "old", applies
// change to them, runs with options while feeding input, then compares the exit code, the output
// and finally whatever check looks at.
struct ReviewCase {
  std::string name;
  std::function<void(const Replicas&)> change;  // after a first synchronization of f = "old"
  std::vector<std::string> options;
  // One answer per line, used up in order by whichever prompt comes next. An empty line is the
  // return key, which follows the recommendation, so "\nq\n" accepts the first item and then quits
  // at the propagation question.
  std::string input;
  // In this table, 0 means the run went through, 1 that an item was skipped, and 3 that an answer
  // ended the run before propagation.
  int code;
  // Other output may stand between the entries. A text listed three times has to be printed three
  // times, since each search starts after the previous match. PROG stands for the program
  // directory of the test's replicas.
  std::vector<std::string> shown;  // in standard output, in this order
  // May be nullptr when the output alone settles the case, as for the help text.
  std::function<void(const Replicas&, const RunResult&)> check;
};

// Absence becomes an ordinary string, so one EXPECT_EQ covers both content and existence, and a
// failure shows which of the two was wrong.
std::string file(const Replicas& r, const std::string& path) {
  return fs::exists(path) ? TestSupport::readFile(path) : std::string("(absent)");
}

// Only a differs from the synchronized state, so the item has a recommendation (left to right) and
// return is enough to accept it.
void changeF(const Replicas& r) { r.write(r.a + "/f", "A"); }
// Two items in a fixed order: f, changed on both sides and so without a recommendation, then g,
// new in a and recommended left to right. Inputs that use this setup must settle f before their
// answers reach g.
void conflict(const Replicas& r) {
  r.write(r.a + "/f", "A");
  r.write(r.b + "/f", "B");
  r.write(r.a + "/g", "new");
}

const std::string header = "\na              b                  \n";
// The item line without its ending: a prompt adds "[f] ", a settled choice adds a newline. A
// dashed arrow is the recommendation and "====" marks a direction that departs from it, so
// choosing > here prints the dashed arrow again, while > on a conflict prints "====>".
const std::string changedRight = "changed  ---->            f  ";
// Its prompt ends in "[] " because there is no default: both return and f are turned down there,
// and the same line is asked again.
const std::string conflictLine = "changed  <-?-> changed    f  ";
const std::string proceed = "\nProceed with propagating updates? [] ";

const std::vector<ReviewCase> reviewCases = {
    {"AConflictNeedsAnExplicitDirection", conflict, {}, "\nf\n>\n\ny\n", 0,
     {header, conflictLine + "[] ", "No default command [type '?' for help]\n", conflictLine + "[] ",
      "No default action [type '?' for help]\n", conflictLine + "[] ", "changed  ====> changed    f  \n",
      "new file ---->            g  [f] ", proceed},
     [](const Replicas& r, const RunResult&) {
       // The first two answers, return and f, are refused for lack of a default. Then > settles f,
       // return accepts g and y confirms.
       EXPECT_EQ(file(r, r.b + "/f"), "A");
       EXPECT_EQ(file(r, r.b + "/g"), "new");
     }},

    {"NoGoesThroughTheSelectionsAgainKeepingThem", changeF, {}, "<\nn\n>\ny\n", 0,
     {header, changedRight + "[f] ", "changed  <====            f  \n", proceed, header,
      "changed  <====            f  [f] ", changedRight + "\n", proceed},
     [](const Replicas& r, const RunResult&) { EXPECT_EQ(file(r, r.b + "/f"), "A"); }},

    {"QuitChangesNothing", conflict, {}, "q\n", 3, {conflictLine + "[] "},
     [](const Replicas& r, const RunResult& res) {
       EXPECT_TRUE(contains(res.err, "Terminated!\n")) << res.err;
       EXPECT_TRUE(contains(r.log(), "Terminated!\n"));
       // The quit comes at the first item, so neither the conflict nor the unasked g may have been
       // touched.
       EXPECT_EQ(file(r, r.b + "/f"), "B");
       EXPECT_EQ(file(r, r.b + "/g"), "(absent)");
     }},

    {"QuitAtTheQuestionChangesNothing", changeF, {}, "\nq\n", 3, {changedRight + "[f] ", proceed},
     [](const Replicas& r, const RunResult& res) {
       EXPECT_TRUE(contains(res.err, "Terminated!\n")) << res.err;
       // Accepting the item only records a choice. Nothing is copied until the propagation
       // question is answered with y.
       EXPECT_EQ(file(r, r.b + "/f"), "old");
     }},

    {"SkippingEverythingPropagatesNothing", changeF, {}, "/\n", 1,
     {changedRight + "[f] ", "changed  <=?=>            f  \n", "No updates to propagate\n"},
     [](const Replicas& r, const RunResult& res) {
       EXPECT_EQ(file(r, r.b + "/f"), "old");
       // With the only item skipped there is nothing to confirm, so the question is left out and
       // the input needs no y.
       EXPECT_FALSE(contains(res.out, "Proceed")) << res.out;
       // The run ends without the usual completion summary, rather than with one that counts zero
       // items.
       EXPECT_FALSE(contains(r.log(), "(0 items transferred")) << r.log();
     }},

    {"GoProceedsAtOnceWithEveryItem", conflict, {}, ">\ng\n", 0,
     {conflictLine + "[] ", "new file ---->            g  [f] "},
     [](const Replicas& r, const RunResult& res) {
       EXPECT_FALSE(contains(res.out, "Proceed")) << res.out;
       EXPECT_EQ(file(r, r.b + "/f"), "A");
       // The g command was typed at this item without choosing a direction for it, so its
       // recommendation must have been used.
       EXPECT_EQ(file(r, r.b + "/g"), "new");
     }},

    {"BackOnTheFirstItemAsksItAgain", changeF, {}, "p\nb\n\ny\n", 0,
     {changedRight + "[f] ", changedRight + "[f] ", changedRight + "[f] ", proceed},
     [](const Replicas& r, const RunResult&) { EXPECT_EQ(file(r, r.b + "/f"), "A"); }},

    {"BackReturnsToThePreviousItem", conflict, {}, "<\np\n>\n/\ny\n", 1,
     {conflictLine + "[] ", "changed  <==== changed    f  \n", "new file ---->            g  [f] ",
      "changed  <==== changed    f  [f] ", "changed  ====> changed    f  \n", "new file ---->            g  [f] ",
      "new file <=?=>            g  \n", proceed},
     [](const Replicas& r, const RunResult& res) {
       // The first choice for f was <. Going back from g offers that choice as the default, and >
       // replaces it, so the last answer decides.
       EXPECT_EQ(file(r, r.b + "/f"), "A");
       EXPECT_EQ(file(r, r.b + "/g"), "(absent)");
       EXPECT_TRUE(contains(r.log(), "  skipped: g\n")) << r.log();
     }},

    {"IgnoreByExtensionWritesTheProfile",
     [](const Replicas& r) {
       changeF(r);
       r.write(r.a + "/x.tmp", "scratch");
       r.write(r.a + "/y.tmp", "scratch");
     },
     {}, "\nE\ny\n", 0,
     {changedRight + "[f] ", "new file ---->            x.tmp  [f] ", "  Permanently ignoring files with this extension\n",
      "  To un-ignore, edit PROG/default.prf and restart duplia\n", proceed},
     [](const Replicas& r, const RunResult& res) {
       EXPECT_FALSE(contains(res.out, "y.tmp")) << res.out;  // dropped with x.tmp
       // The alternatives in {,.} let the pattern cover names with and without a leading dot.
       EXPECT_TRUE(contains(TestSupport::readFile(r.prog + "/default.prf"), "ignore = Name {,.}*{.tmp}\n"));
       EXPECT_EQ(file(r, r.b + "/f"), "A");
       EXPECT_EQ(file(r, r.b + "/x.tmp"), "(absent)");
       // A fresh run has to read the pattern back from the profile; otherwise both .tmp files
       // would turn up again as new.
       RunResult again = r.sync({"-batch"});
       EXPECT_TRUE(contains(again.err, "Nothing to do")) << again.err;
     }},

    {"IgnoreThisPathDropsOnlyIt",
     [](const Replicas& r) {
       changeF(r);
       r.write(r.a + "/x.tmp", "scratch");
       r.write(r.a + "/y.tmp", "scratch");
     },
     {}, "I\n\n\ny\n", 0,
     {changedRight + "[f] ", "  Permanently ignoring this path\n", "new file ---->            x.tmp  [f] ",
      "new file ---->            y.tmp  [f] ", proceed},
     [](const Replicas& r, const RunResult&) {
       EXPECT_TRUE(contains(TestSupport::readFile(r.prog + "/default.prf"), "ignore = Path {f}\n"));
       // Ignoring f drops its pending change as well, so b keeps the old content.
       EXPECT_EQ(file(r, r.b + "/f"), "old");
       EXPECT_EQ(file(r, r.b + "/y.tmp"), "scratch");
     }},

    {"IgnoreNamesWithPatternCharacters",
     [](const Replicas& r) {
       changeF(r);
       // Three names that are awkward inside a pattern: "->" and the comma are pattern syntax, and
       // "report" is what an unescaped {report,final.txt} would match by mistake.
       for (const char* name : {"a->b", "report", "report,final.txt"}) r.write(r.a + "/" + name, name);
     },
     {}, "I\n\n\nI\ny\n", 0,
     {"new file ---->            a->b  [f] ", "  Permanently ignoring this path\n", changedRight + "[f] ",
      "new file ---->            report  [f] ", "new file ---->            report,final.txt  [f] ",
      "  Permanently ignoring this path\n", proceed},
     [](const Replicas& r, const RunResult&) {
       std::string profile = TestSupport::readFile(r.prog + "/default.prf");
       // Both special characters must be written with a backslash, in the order in which the items
       // were ignored. f and report are asked in between and accepted with return.
       EXPECT_TRUE(contains(profile, "\nignore = Path {a-\\>b}\nignore = Path {report\\,final.txt}\n")) << profile;
       EXPECT_EQ(file(r, r.b + "/f"), "A");
       // Shows that the comma was taken literally: ignoring "report,final.txt" leaves its
       // neighbour alone.
       EXPECT_EQ(file(r, r.b + "/report"), "report");
       EXPECT_EQ(file(r, r.b + "/a->b"), "(absent)");
       EXPECT_EQ(file(r, r.b + "/report,final.txt"), "(absent)");
       RunResult again = r.sync({"-batch"});
       EXPECT_EQ(again.exitCode, 0) << again.err;
       EXPECT_TRUE(contains(again.err, "Nothing to do")) << again.err;
     }},

    {"IgnoreNamesTheFileItWroteTo",
     [](const Replicas& r) {
       changeF(r);
       r.write(r.a + "/g", "new");
     },
     {"-addprefsto", "extra"}, "I\n\ny\n", 0,
     {changedRight + "[f] ", "  Permanently ignoring this path\n",
      "  To un-ignore, edit PROG/extra.prf and restart duplia\n", "new file ---->            g  [f] ", proceed},
     [](const Replicas& r, const RunResult&) {
       // Compares the whole file, so nothing but the one pattern may be written to it.
       EXPECT_EQ(TestSupport::readFile(r.prog + "/extra.prf"), "ignore = Path {f}\n");
       EXPECT_FALSE(contains(TestSupport::readFile(r.prog + "/default.prf"), "ignore")) << r.prog;
       EXPECT_EQ(file(r, r.b + "/f"), "old");
       EXPECT_EQ(file(r, r.b + "/g"), "new");
     }},

    {"RefusedIgnoresAskTheItemAgain",
     [](const Replicas& r) {
       // Changing the mode of the root itself makes the root an item, shown as "/". This relies on
       // the roots having been created with a different mode.
       fs::permissions(r.a, fs::perms(0700));
       // A profile holds one preference per line, so a name with a line break can't be stored as a
       // pattern. The item must still be synchronized normally after the refusal.
       r.write(r.a + "/x\ny", "two lines");
     },
     {}, "I\nN\n\nI\n\ny\n", 0,
     {"props    ---->            /  [f] ", "Can't ignore the root path! [type '?' for help]\n",
      "props    ---->            /  [f] ", "Can't ignore the root path! [type '?' for help]\n",
      "props    ---->            /  [f] ", "new file ---->            x\ny  [f] ",
      "Can't add an ignore pattern that contains a line break [type '?' for help]\n",
      "new file ---->            x\ny  [f] ", proceed},
     [](const Replicas& r, const RunResult&) {
       EXPECT_FALSE(contains(TestSupport::readFile(r.prog + "/default.prf"), "ignore")) << r.prog;
       // The mask leaves only the read, write and execute bits to compare.
       EXPECT_EQ(fs::status(r.b).permissions() & fs::perms::all, fs::perms(0700));
       EXPECT_EQ(file(r, r.b + "/x\ny"), "two lines");
     }},

    {"ListAndDetails", changeF, {}, "l\nx\n\ny\n", 0,
     {changedRight + "[f] ", "\n" + changedRight + "\n  a            : changed file  ", "b            : unchanged file  ",
      changedRight + "[f] ", "\na            : changed file  ", changedRight + "[f] "},
     [](const Replicas& r, const RunResult&) { EXPECT_EQ(file(r, r.b + "/f"), "A"); }},

    {"MergeIsRefusedUnlessBothAreFiles",
     [](const Replicas& r) {
       // The file has to go first, because a directory of the same name takes its place. b still
       // holds a file, so only one side is a file and both m and d are refused.
       fs::remove(r.a + "/f");
       r.write(r.a + "/f/inside", "i");
     },
     {}, "m\nd\n\ny\n", 0,
     {"new dir  ---->            f  [f] ", "Can't merge: path doesn't refer to a file in both replicas\n",
      "Can't diff: path doesn't refer to a file in both replicas\n", proceed},
     [](const Replicas& r, const RunResult&) { EXPECT_EQ(file(r, r.b + "/f/inside"), "i"); }},

    {"HelpListsEveryCommandInOrder", changeF, {}, "?\n\ny\n", 0,
     {changedRight + "[f] ",
      "Commands:\n"
      "  <ret> or f or <spc>   follow duplia's recommendation (if any)\n"
      "  I                     ignore this path permanently\n"
      "  E                     permanently ignore files with this extension\n"
      "  N                     permanently ignore paths ending with this name\n"
      "  m                     merge the versions\n"
      "  d                     show differences\n"
      "  x                     show details\n"
      "  l                     list all suggested changes\n"
      "  p or b                go back to previous item\n"
      "  g                     proceed immediately to propagating changes\n"
      "  q                     exit duplia without propagating any changes\n"
      "  /                     skip\n"
      "  > or .                propagate from left to right\n"
      "  < or ,                propagate from right to left\n" +
          changedRight + "[f] ",
      proceed},
     nullptr},

    {"AutoAsksOnlyAboutConflicts", conflict, {"-auto"}, ">\ny\n", 0, {conflictLine + "[] ", proceed},
     [](const Replicas& r, const RunResult& res) {
       // With -auto, g takes its recommendation without a prompt, which is why the input holds
       // just the answer for f and the final y.
       EXPECT_FALSE(contains(res.out, "g  [f]")) << res.out;
       EXPECT_EQ(file(r, r.b + "/g"), "new");
     }},

    {"EmptiedReplicaQuestionExit", [](const Replicas& r) { fs::remove(r.a + "/f"); }, {}, "n\n", 3,
     {"Do you really want to proceed? [] "},
     [](const Replicas& r, const RunResult& res) {
       // f was the only file in a, so deleting it empties that replica and brings up this question
       // before any item is shown.
       EXPECT_TRUE(contains(res.err, "The root of one of the replicas has been completely emptied.")) << res.err;
       EXPECT_EQ(file(r, r.b + "/f"), "old");
     }},

    {"EmptiedReplicaQuestionContinue", [](const Replicas& r) { fs::remove(r.a + "/f"); }, {}, "y\n\ny\n", 0,
     {"Do you really want to proceed? [] ", "deleted  ---->            f  [f] ", proceed},
     [](const Replicas& r, const RunResult&) { EXPECT_EQ(file(r, r.b + "/f"), "(absent)"); }},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const ReviewCase& c, std::ostream* os) { *os << c.name; }

class SyncReview : public ::testing::TestWithParam<ReviewCase> {};

TEST_P(SyncReview, TypedAnswers) {
  const ReviewCase& c = GetParam();
  Replicas r;
  // This first synchronization makes later edits appear as "changed" rather than "new file", and
  // spares the cases the warning about missing archives, which would use up their first answer.
  r.write(r.a + "/f", "old");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  c.change(r);
  RunResult res = r.sync(c.options, c.input);
  EXPECT_EQ(res.exitCode, c.code) << res.out << res.err;
  // End of the last match in the output. It only moves forward, which is what enforces the order.
  size_t at = 0;
  for (std::string s : c.shown) {
    if (auto p = s.find("PROG"); p != std::string::npos) s.replace(p, 4, r.prog);
    size_t found = res.out.find(s, at);
    // A miss leaves the position where it was, so the remaining texts are still looked for and
    // reported.
    EXPECT_NE(found, std::string::npos) << "missing, in order: [" << s << "]\nin:\n" << res.out;
    if (found != std::string::npos) at = found + s.size();
  }
  // Checked for every case, including those that quit halfway: no lock file may outlive the run.
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  // Calling an empty std::function would throw, hence the test.
  if (c.check) c.check(r, res);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Sync, SyncReview, ::testing::ValuesIn(reviewCases),
                         [](const ::testing::TestParamInfo<ReviewCase>& info) { return info.param.name; });

TEST(SyncReviewWarnings, ExitAtAWarningReleasesTheLocks) {
  Replicas r;
  r.write(r.a + "/f", "new");
  RunResult res = r.sync({}, "n\n");  // first run: the no-archives warning
  EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
  EXPECT_TRUE(contains(res.out, "Warning: No archive files were found for these roots.")) << res.out;
  EXPECT_TRUE(contains(res.out, "Press return to continue.[<spc>] \n")) << res.out;
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  EXPECT_FALSE(fs::exists(r.b + "/f"));

  // The refused run recorded no synchronized state, so the warning comes up again and takes the
  // first empty line. Locks left behind by that run would get in the way here.
  res = r.sync({}, "\n\ny\n");  // continue, follow, proceed
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_EQ(file(r, r.b + "/f"), "new");
}

}  // namespace
