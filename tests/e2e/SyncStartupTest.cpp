// Mistakes at start-up, stale state from another run, failing items and the end of the
// input: each ends with its message and exit code, and nothing reaches a replica that
// should not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// One row of the table below. The loop builds a new Replicas for each row, so anything that
// depends on its paths has to be worked out inside the loop.
struct StartupCase {
  const char* name;
  // A function rather than a list, because r.a and r.b exist only once the loop has made the pair
  // for this case.
  std::function<std::vector<std::string>(const Replicas&)> args;
  int code;
  std::string expected;  // in standard error, or in standard output when prefixed "out:"
};

// The codes fall into three groups: 1 for a missing profile or a wrong number of roots, 2 for an
// option that can't be parsed, and 3 for values that parse but turn out unusable, including a
// garbled profile.
TEST(SyncStartup, MistakesEndBeforeAnyReplicaIsTouched) {
  const StartupCase cases[] = {
      {"missing profile", [](const Replicas&) { return std::vector<std::string>{"nosuch"}; }, 1,
       "Profile PROG/nosuch.prf does not exist\n"},
      {"too many roots", [](const Replicas& r) { return std::vector<std::string>{"p", r.a, r.b, "x"}; }, 1,
       "duplia was invoked incorrectly (too many roots)\n"},
      {"no roots", [](const Replicas&) { return std::vector<std::string>{}; }, 1,
       "For a tutorial on basic usage, type \"duplia -doc tutorial\".\n"},
      {"unknown option", [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-nonsense"}; }, 2,
       "option `-nonsense'"},
      {"bad option value", [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-retry", "x"}; }, 2,
       "option `-retry' expects an integer"},
      {"bad pattern", [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-ignore", "Bogus x"}; }, 3,
       "bad pattern: Bogus x"},
      {"bad regular expression",
       [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-ignore", "Regex ("}; }, 3,
       "Malformed pattern \"Regex (\"."},
      {"prefer names no root",
       [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-prefer", "/elsewhere"}; }, 3,
       "Fatal error: /elsewhere (given as argument to 'prefer' or 'force' preference)\nis not one of the current roots:"},
      {"root that cannot exist",
       [](const Replicas& r) { return std::vector<std::string>{r.a, "/nonexistent/x/y"}; }, 3,
       "Fatal error: Cannot find canonical name of /nonexistent/x/y"},
      {"repeat is not a number",
       [](const Replicas& r) { return std::vector<std::string>{r.a, r.b, "-repeat", "soon"}; }, 3,
       "Fatal error: The value of repeat should be a number of seconds, not 'soon'\n"},
      {"garbled profile", [](const Replicas&) { return std::vector<std::string>{"garbled"}; }, 3,
       "Fatal error: File \"garbled\", line 2:\nGarbled line (no '='):\nnonsense\n"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    Replicas r;
    // With f in a and not in b, a run that got as far as synchronizing would have something to
    // copy, and the checks on b and the log would show it.
    r.write(r.a + "/f", "pending");
    r.write(r.prog + "/garbled.prf", "root = " + r.a + "\nnonsense\n");
    RunResult res = r.run(c.args(r), "y\n");
    EXPECT_EQ(res.exitCode, c.code) << res.out << res.err;
    std::string expected = c.expected;
    // The program directory differs from pair to pair, so the table writes PROG and the first
    // occurrence is replaced here: "Profile PROG/nosuch.prf" becomes "Profile " followed by r.prog
    // and "/nosuch.prf". Texts without PROG stay as they are.
    if (auto at = expected.find("PROG"); at != std::string::npos) expected.replace(at, 4, r.prog);
    EXPECT_TRUE(contains(res.err, expected)) << res.err;
    EXPECT_FALSE(fs::exists(r.b + "/f"));
    // The pair is new, so a single ar* file would mean this run had got as far as recording a
    // state.
    EXPECT_EQ(r.archives(), 0);
    EXPECT_EQ(r.filesStartingWith("lk"), 0);
    EXPECT_FALSE(contains(r.log(), "[BGN]"));
  }
}

// A pair synchronized once, with a change in a waiting for the next run.
struct Synchronized : Replicas {
  // The base class has already made the directories. The batch run leaves b/f as v1 and writes the
  // archives, so the later v2 counts as a change in a. ASSERT macros return from the function,
  // which a constructor doesn't allow, hence EXPECT.
  Synchronized() {
    write(a + "/f", "v1");
    RunResult first = sync({"-batch"});
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    write(a + "/f", "v2");
  }
  // Directory order is unspecified, so this may be the archive of either replica. The lock test
  // needs just one of them.
  std::string anArchive() const {
    for (const auto& e : fs::directory_iterator(prog))
      if (e.path().filename().string().rfind("ar", 0) == 0) return e.path().filename().string();
    // The lock test calls substr(2) on the result, which throws std::out_of_range for an empty
    // string, so it needs a pair whose first run did write archives.
    return "";
  }
};

TEST(SyncStartup, LocksAndACommitLogLeftBehindStopTheRun) {
  {
    Synchronized r;
    // A lock shares its archive's name apart from the first two letters: ar123 is locked by lk123.
    // A lock with another ending would match neither archive.
    std::string lock = r.prog + "/lk" + r.anArchive().substr(2);
    TestSupport::writeFile(lock, "another run\n");
    RunResult res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
    EXPECT_TRUE(contains(res.err, "the archives are locked")) << res.err;
    // v2 is still waiting in a, so v1 here shows that the locked run copied nothing.
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v1");
    EXPECT_TRUE(fs::exists(lock));  // not ours to remove
    fs::remove(lock);
    // The same pair again: once the lock is gone, the refused run must have left archives from
    // which v2 still goes across.
    res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v2");
  }
  {
    Synchronized r;
    // This one lies in the home directory itself, not in the program directory below it where the
    // locks are.
    std::string danger = r.home + "/DANGER.README";
    TestSupport::writeFile(danger, "Warning: a move was interrupted\n");
    RunResult res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
    EXPECT_TRUE(contains(res.err, "Fatal error: ")) << res.err;
    EXPECT_TRUE(contains(res.err, "DANGER.README")) << res.err;
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v1");
    EXPECT_TRUE(fs::exists(danger));
  }
}

TEST(SyncStartup, EndOfInputEndsAnInteractiveRunWithThree) {
  Synchronized r;
  // Both inputs can share one pair because a run that ends this way transfers nothing, so v2 is
  // still pending for the second.
  for (const char* input : {"", "x\n"}) {  // nothing at all; details, then nothing
    SCOPED_TRACE(input);
    // Without -batch the run shows the item and waits for a command.
    RunResult res = r.sync({}, input);
    EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, "changed  ---->            f  [f] ")) << res.out;
    EXPECT_TRUE(contains(res.err, "Fatal error: End of input on the terminal: no command to read\n")) << res.err;
    EXPECT_TRUE(contains(r.log(), "End of input on the terminal")) << r.log();
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v1");
  }
}

// Writes into b fail while its directory is immutable (root only; chattr needs a file
// system that supports it).
class Immutable {
 public:
  explicit Immutable(std::string dir) : dir_(std::move(dir)) {
    // The user check comes first, so chattr isn't started for anyone but root. The path stands
    // between single quotes in the shell command and so must not contain one.
    ok_ = geteuid() == 0 && std::system(("chattr +i '" + dir_ + "' 2>/dev/null").c_str()) == 0;
  }
  // Entries of an immutable directory can't be removed even by root, so the flag has to go before
  // the pair is cleaned up. Tests get that order by declaring the Immutable after the Replicas,
  // since locals are destroyed in reverse.
  ~Immutable() {
    if (ok_) (void)std::system(("chattr -i '" + dir_ + "'").c_str());
  }
  // Tests must ask this and skip when it is false; otherwise the writes would succeed and the
  // expected failures wouldn't come.
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(SyncStartup, WarningsDuringStartupAreFatal) {
  Replicas r;
  r.write(r.a + "/f", "pending");
  // The default profile cannot be created: a warning, which start-up turns into an end.
  Immutable lockDown(r.prog);
  if (!lockDown.ok()) GTEST_SKIP() << "chattr +i is not available here";
  RunResult res = r.sync({"-batch"});
  EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
  // rfind with position 0 matches at the very start only, so nothing may be printed before this
  // message.
  EXPECT_EQ(res.out.rfind("Error: Could not write preferences file (", 0), 0u) << res.out;
  EXPECT_FALSE(fs::exists(r.b + "/f"));
}

TEST(SyncFailures, AFailingItemIsReportedAndTheOthersGoOn) {
  Replicas r;
  r.write(r.a + "/d/f", "v1");
  r.write(r.a + "/e/f", "v1");
  // This run also creates b/d, which must exist before it can be made immutable.
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  r.write(r.a + "/d/f", "v2");
  r.write(r.a + "/d/g", "new");
  r.write(r.a + "/e/f", "v2");
  // In an immutable directory no entry can be added, renamed or removed, so both d/f and d/g fail,
  // while e/f lies outside it and goes through.
  Immutable lockDown(r.b + "/d");
  if (!lockDown.ok()) GTEST_SKIP() << "chattr +i is not available here";

  // Taken just before the run, so that the log checks don't see lines from the first
  // synchronization.
  size_t logLength = r.log().size();
  RunResult res = r.sync({"-batch"});
  EXPECT_EQ(res.exitCode, 2) << res.out << res.err;
  EXPECT_TRUE(contains(res.out, "Failed [d/f]: ")) << res.out;
  EXPECT_TRUE(contains(res.out, "Failed [d/g]: ")) << res.out;
  EXPECT_EQ(TestSupport::readFile(r.b + "/e/f"), "v2");
  EXPECT_EQ(TestSupport::readFile(r.b + "/d/f"), "v1");
  std::string log = r.logSince(logLength);
  EXPECT_TRUE(contains(log, "Synchronization incomplete  (1 item transferred, 0 skipped, 2 failures)\n")) << log;
  EXPECT_TRUE(contains(log, "  failed: d/f\n")) << log;
  EXPECT_TRUE(contains(log, "  failed: d/g\n")) << log;
  // The archives survive a partly failed run, so the next one knows that e/f is done.
  EXPECT_EQ(r.archives(), 2);

  // Retries are whole new synchronizations: with 2, three runs, and the failure stays.
  logLength = r.log().size();
  res = r.sync({"-batch", "-retry", "2"});
  EXPECT_EQ(res.exitCode, 2) << res.out << res.err;
  log = r.logSince(logLength);
  // One first attempt plus two retries makes three summaries. Each reports 0 transferred because
  // e/f was already copied and recorded by the run before.
  EXPECT_EQ(countOf(log, "Synchronization incomplete  (0 items transferred, 0 skipped, 2 failures)\n"), 3) << log;
}

}  // namespace
