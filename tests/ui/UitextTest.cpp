// The text interface's command loop, key reading and the texts it builds (prompts,
// help, review lines, progress, summary, statuses).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/Common.h"
#include "fs/Props.h"
#include "paths/Path.h"
#include "startup/Globals.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "ui/Uicommon.h"
#include "ui/Uitext.h"

namespace {

using namespace Common;

// Feeds text to standard input while alive (end of input after it).
class StdinFeed {
 public:
  // The whole text is written before anything reads it, so it must fit in the pipe's buffer or
  // write would block; the inputs here are a few bytes. Closing the write end is what lets the
  // reader reach end of input after the text.
  explicit StdinFeed(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    close(fds[1]);
    // The original standard input must be duplicated before dup2 replaces descriptor 0, or there
    // would be nothing to restore. Afterwards descriptor 0 refers to the pipe itself, so fds[0]
    // can be closed.
    saved_ = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
  }
  // Putting the saved descriptor back over 0 also drops the pipe, along with any text that was not
  // read, so one test's leftovers cannot feed the next.
  ~StdinFeed() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

// Everything one run of the command loop leaves behind. An empty error means that the loop
// returned normally.
struct Chosen {
  std::string out;     // what standard output showed
  std::string ran;     // the names of the actions run, in order
  std::string error;   // the Fatal's text, if one ended the loop
};

// Runs chooseCommand over a small list: a default command (ret, f, spc), "x", "p or b".
Chosen choose(const std::string& input, bool withDefault = true) {
  Chosen c;
  // The empty string is the key for a bare return, which makes its command the default. Dropping
  // it, as withDefault = false does, leaves the list without a default. The actions write into c
  // by reference, so c must outlive the loop.
  std::vector<Uitext::Command> commands = {
      {withDefault ? std::vector<std::string>{"", "f", " "} : std::vector<std::string>{"f"}, "follow",
       [&] { c.ran += "follow;"; }},
      {{"x"}, "show details", [&] { c.ran += "x;"; }},
      {{"p", "b"}, "go back", [&] { c.ran += "back;"; }},
  };
  StdinFeed feed(input);
  TestSupport::CaptureFd out(1);
  try {
    // With no preset key the loop reads from the fed input. The last argument is the redraw
    // action, recorded like a command so that tests can see when it runs relative to the others.
    Uitext::chooseCommand(std::nullopt, commands, [&] { c.ran += "redraw;"; });
  } catch (const Util::Fatal& e) {
    // The Fatal is caught here so that the output and the actions recorded before it are still
    // returned to the test.
    c.error = e.text();
  }
  c.out = out.finish();
  return c;
}

TEST(UitextCommands, KeysAreReadFromLinesAndUnknownOnesAreEscaped) {
  struct Case {
    const char* input;
    bool withDefault;
    const char* ran;
    const char* out;
  };
  // A line counts only by its first byte: "xyz" runs x, and the two-byte character is reported as
  // 195, the decimal value of 0xc3. After a key that is refused, the loop prints the reason,
  // redraws and prompts again, so "z" then "x" gives "redraw;x;" and two prompts.
  const Case cases[] = {
      {"xyz\n", true, "x;", "[f] "},  // the rest of the line is ignored
      {"\n", true, "follow;", "[f] "},
      {" \n", true, "follow;", "[f] "},
      {"b\n", true, "back;", "[f] "},
      {"\n" "f\n", false, "redraw;follow;", "[] No default command [type '?' for help]\n[] "},
      {"z\nx\n", true, "redraw;x;", "[f] Unrecognized command 'z': try again  [type '?' for help]\n[f] "},
      {"\t\nx\n", true, "redraw;x;", "[f] Unrecognized command '\\t': try again  [type '?' for help]\n[f] "},
      {"\"\nx\n", true, "redraw;x;", "[f] Unrecognized command '\\\"': try again  [type '?' for help]\n[f] "},
      {"\x01\nx\n", true, "redraw;x;", "[f] Unrecognized command '\\001': try again  [type '?' for help]\n[f] "},
      {"\xc3\xa9\nx\n", true, "redraw;x;",
       "[f] Unrecognized command '\\195': try again  [type '?' for help]\n[f] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Chosen r = choose(c.input, c.withDefault);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.ran, c.ran);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(UitextCommands, QuestionMarkListsTheCommandsThenRedrawsAndAsksAgain) {
  // The question mark is handled by the loop itself, since no command in the list has that key.
  Chosen r = choose("?\nf\n");
  EXPECT_EQ(r.ran, "redraw;follow;");
  EXPECT_EQ(r.out,
            "[f] Commands:\n"
            "  <ret> or f or <spc>   follow\n"
            "  x                     show details\n"
            "  p or b                go back\n"
            "[f] ");
}

TEST(UitextCommands, EndOfInputIsFatalAndRunsNothing) {
  // The second input first gets an unknown key refused, so the redraw action does run before the
  // input ends. What must not happen is that end of input is taken for a bare return and starts
  // the default command.
  for (const char* input : {"", "z\n"}) {
    SCOPED_TRACE(input);
    Chosen r = choose(input);
    EXPECT_EQ(r.error, "End of input on the terminal: no command to read");
    EXPECT_EQ(r.ran.find("follow"), std::string::npos);
  }
  // A last line without its newline is still a key.
  Chosen r = choose("x");
  EXPECT_EQ(r.ran, "x;");
}

// The preset "g" is the second key of its command, so any key of a command selects it. The fed "n"
// would run the other action if the loop read input despite the preset.
TEST(UitextCommands, ADefaultKeyRunsWithoutPromptOrInput) {
  std::string ran;
  std::vector<Uitext::Command> commands = {{{"y", "g"}, "yes", [&] { ran += "y"; }}, {{"n"}, "no", [&] { ran += "n"; }}};
  StdinFeed feed("n\n");
  TestSupport::CaptureFd out(1);
  Uitext::chooseCommand(std::string("g"), commands, [] {});
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(ran, "y");
}

TEST(UitextCommands, HelpColumnsAndPrompts) {
  auto none = [] {};
  std::vector<Uitext::Command> commands = {
      {{"", " ", "y"}, "Continue", none},
      {{"n", "q", "x"}, "Exit", none},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "long", none},  // 36 characters of keys
  };
  // The prompt shows the key listed right after the empty one, here the space. In the next check
  // the empty key comes last with nothing after it, so the brackets stay empty.
  EXPECT_EQ(Uitext::promptText(commands), "[<spc>] ");
  EXPECT_EQ(Uitext::promptText({{{"n", "q", "x", ""}, "Exit", none}}), "[] ");
  // Keys are padded to 22 characters before the description. The 36 characters of the last row do
  // not fit, so it is followed by two blanks instead of being cut.
  EXPECT_EQ(Uitext::helpText(commands),
            "Commands:\n"
            "  <ret> or <spc> or y   Continue\n"
            "  n or q or x           Exit\n"
            "  a or b or c or d or e or f or g or h  long\n");
  EXPECT_EQ(Uitext::keyLabel(""), "<ret>");
  EXPECT_EQ(Uitext::keyLabel(" "), "<spc>");
  // The input is three bytes: a backslash, a newline and 0x7f. The first two get their usual C
  // escapes, and the last is written as three decimal digits, 127.
  EXPECT_EQ(Uitext::escapeKey("\\\n\x7f"), "\\\\\\n\\127");
}

// ---------------------------------------------------------------- texts

Props::Props fileProps() {
  return Props::Props{Props::Permissions{0644, 07777}, Props::Unsynced{}, Props::Unsynced{},
                      Props::Synchronized{1000.0}, std::nullopt, 10};
}

ReplicaContent content(FileKind kind, Status status) {
  ReplicaContent c;
  c.kind = kind;
  c.status = status;
  c.props = kind == FileKind::ABSENT ? Props::dummy : fileProps();
  return c;
}

TEST(UitextTexts, ChangedDirectionsShowDoubledArrows) {
  struct Case {
    Direction def, now;
    const char* arrow;
  };
  // The arrow is doubled when the direction differs from the default, to mark a choice that
  // overrides it. Moving away from a default of Conflict does not count, so Conflict to Merge
  // keeps the single "<-M->".
  const Case cases[] = {
      {Direction::Replica1ToReplica2, Direction::Replica1ToReplica2, "---->"},
      {Direction::Replica1ToReplica2, Direction::Replica2ToReplica1, "<===="},
      {Direction::Replica2ToReplica1, Direction::Replica1ToReplica2, "====>"},
      {Direction::Replica1ToReplica2, Direction::Conflict, "<=?=>"},
      {Direction::Conflict, Direction::Conflict, "<-?->"},
      {Direction::Conflict, Direction::Merge, "<-M->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrow);
    ReconItem item{Path::fromString("dir/f"),
                   Differ{content(FileKind::FILE, Status::Modified), content(FileKind::FILE, Status::Modified),
                          Cell<Direction>(c.now), c.def}};
    EXPECT_EQ(Uitext::reviewLine(item), std::string("changed  ") + c.arrow + " changed    dir/f  ");
  }
  ReconItem error{Path::fromString("e"), CannotSync{"boom"}};
  // The path starts at character 26, as in the lines above: 9 + 5 + 12 here, the same as
  // description, arrow and the text after it there.
  EXPECT_EQ(Uitext::reviewLine(error), "         error            e  ");
}

TEST(UitextTexts, ProgressEstimates) {
  struct Case {
    double percent, elapsed;
    const char* text;
  };
  // The remaining time is elapsed * (100 - percent) / percent: 10 s at 25% gives 30 s. At zero or
  // below there is no estimate. Minutes are not split into hours, so 3600 s at 2% gives 176400 s,
  // or 2940:00. Rounding comes before the split, which turns 59.6 s into 01:00 and not 00:60.
  const Case cases[] = {
      {0, 10, "  0%  --:-- ETA"},      {-1, 10, "  0%  --:-- ETA"},       {100, 10, "100%  00:00 ETA"},
      {25, 10, " 25%  00:30 ETA"},     {2, 3600, "  2%  2940:00 ETA"},   {50, 59.6, " 50%  01:00 ETA"},
      {33.3, 1, " 33%  00:02 ETA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Uitext::progressText(c.percent, c.elapsed), c.text);
  }
}

TEST(UitextTexts, SummaryLines) {
  // Failures decide between "complete" and "incomplete", and only a count of exactly 1 takes the
  // singular, so 0 reads "0 items" and "0 failures".
  EXPECT_EQ(Uitext::summaryLine(1, 0, 0), "Synchronization complete  (1 item transferred, 0 skipped, 0 failures)\n");
  EXPECT_EQ(Uitext::summaryLine(1, 0, 2), "Synchronization incomplete  (1 item transferred, 0 skipped, 2 failures)\n");
  EXPECT_EQ(Uitext::summaryLine(0, 3, 1), "Synchronization incomplete  (0 items transferred, 3 skipped, 1 failure)\n");
}

TEST(UitextTexts, MinorStatusesIndentUnderOneHeading) {
  // The formatter remembers the last major status between calls, so the expectations below depend
  // on their order. The reset gives this test a known start, and the one at the end keeps its
  // state from reaching other tests.
  Uitext::resetStatusFormatter();
  EXPECT_EQ(Uitext::textStatusFormatter("Looking for changes", ""), "Looking for changes");
  EXPECT_EQ(Uitext::textStatusFormatter("Looking for changes", "a/b"), "  a/b");
  EXPECT_EQ(Uitext::textStatusFormatter("Looking for changes", "a/c"), "  a/c");
  // A new major status arriving together with a minor one prints its heading first, on a line of
  // its own.
  EXPECT_EQ(Uitext::textStatusFormatter("Propagating updates", "x"), "Propagating updates\n  x");
  EXPECT_EQ(Uitext::textStatusFormatter("Looking for changes", ""), "Looking for changes");
  Uitext::resetStatusFormatter();
}

// ---------------------------------------------------------------- questions

// Restores the preferences a test changes.
struct PrefsGuard {
  // The member initializers read the settings when the guard is created, so it must be declared
  // before the test changes them.
  bool batch = Globals::batch.get(), confirm = Uicommon::confirmmerge.get();
  ~PrefsGuard() {
    Globals::batch.set(batch);
    Uicommon::confirmmerge.set(confirm);
  }
};

TEST(UitextQuestions, MergeResultsAreConfirmedOnlyWhenThereIsAChoice) {
  struct Case {
    const char* name;
    bool succeeded, batch, confirm;
    const char* input;
    bool answer;
    const char* out;
  };
  // In the three rows without a question the input is the opposite of the expected answer, so
  // reading it by mistake would change the result. A failed merge is never committed, whatever the
  // settings say.
  const Case cases[] = {
      {"failed merge: no question", false, false, true, "y\n", false, "report\n"},
      {"batch: committed", true, true, true, "n\n", true, "report\n"},
      {"confirmmerge off", true, false, false, "n\n", true, "report\n"},
      {"yes", true, false, true, "y\n", true, "report\nCommit results of merge? [] "},
      {"g is yes too", true, false, true, "g\n", true, "report\nCommit results of merge? [] "},
      {"no", true, false, true, "n\n", false, "report\nCommit results of merge? [] "},
      {"unknown, then no", true, false, true, "?\nn\n", false,
       "report\nCommit results of merge? [] Commands:\n"
       "  y or g                Yes: commit\n"
       "  n                     No: leave this file unchanged\n"
       "Commit results of merge? [] "},
  };
  PrefsGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Globals::batch.set(c.batch);
    Uicommon::confirmmerge.set(c.confirm);
    // Each row gets a fresh pipe, because the rows without a question leave their input unread.
    StdinFeed feed(c.input);
    TestSupport::CaptureFd out(1);
    bool answer = Uitext::confirmMergeResult(c.succeeded, "Results of merging f", "report");
    EXPECT_EQ(out.finish(), c.out);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(UitextQuestions, WarningsAskToContinueOutsideBatchMode) {
  PrefsGuard guard;
  Globals::batch.set(true);
  {
    // In batch mode the text is printed and nothing is asked, although "x" is waiting on standard
    // input.
    StdinFeed feed("x\n");
    TestSupport::CaptureFd out(1);
    Uitext::interactiveWarning("disk is slow\n");
    EXPECT_EQ(out.finish(), "Warning: disk is slow\n");
  }
  Globals::batch.set(false);
  for (const char* input : {"\n", " \n", "y\n", "z\n\n"}) {
    SCOPED_TRACE(input);
    StdinFeed feed(input);
    TestSupport::CaptureFd out(1);
    Uitext::interactiveWarning("disk is slow\n");
    std::string shown = out.finish();
    // Only the beginning is compared, since the "z" row goes on to print the refusal and a second
    // prompt before the empty line is accepted.
    EXPECT_EQ(shown.rfind("Warning: disk is slow\nPress return to continue.[<spc>] ", 0), 0u) << shown;
  }
}

TEST(UitextPager, WithoutPagerTheTextGoesToStandardOutput) {
  unsetenv("PAGER");
  TestSupport::CaptureFd out(1);
  Uitext::showThroughPager("title", "body");
  EXPECT_EQ(out.finish(), "\ntitle\n\nbody\n\n");
}

TEST(UitextPager, ThePagerCommandReceivesTheText) {
  TestSupport::TempDir dir;
  std::string file = dir / "paged";
  // The shell redirection sends what the pager reads to a file, so the test can compare it while
  // standard output must stay empty.
  setenv("PAGER", ("cat > " + file).c_str(), 1);
  {
    TestSupport::CaptureFd out(1);
    Uitext::showThroughPager("title", "body");
    EXPECT_EQ(out.finish(), "");
  }
  unsetenv("PAGER");
  // Reading the file straight away relies on showThroughPager returning only after the pager has
  // finished.
  EXPECT_EQ(TestSupport::readFile(file), "\ntitle\n\nbody\n\n");
  // A pager that exits at once must not end the program with a broken pipe.
  setenv("PAGER", "true", 1);
  // The text is 1048576 bytes, far more than a pipe normally holds, so writing cannot finish
  // before "true" has exited without reading. Reaching the next line is the check.
  Uitext::showThroughPager("t", std::string(1 << 20, 'x'));
  unsetenv("PAGER");
}

}  // namespace
