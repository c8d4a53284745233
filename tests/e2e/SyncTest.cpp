// Whole synchronizations of two local replicas with the real binary, in batch mode:
// what the replicas hold afterwards, the archives, the exit code, the log and the
// texts shown.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// One row of the table that the parameterized test runs. The order is before, a batch run, change,
// the run under test with these options, then check; a null before leaves out the first two.
struct Scenario {
  std::string name;
  // The state synchronized first (with -batch) before the change; none: the change
  // is made to two fresh replicas and the run under test is the first one.
  std::function<void(const Replicas&)> before;
  // When before is set, b already holds copies of its files here, so this can edit or delete them
  // on either side.
  std::function<void(const Replicas&)> change;
  std::function<std::vector<std::string>(const Replicas&)> options;
  // The scenarios expect 0 when all is done, 1 when a conflict was skipped and 3 when the run
  // aborted.
  int code;
  // Checks the replicas, the output and the log the run under test wrote.
  std::function<void(const Replicas&, const RunResult&, const std::string& log)> check;
};

// Compares names, modes, contents and link targets, but not times, which treeOf doesn't record.
// Comparing the described text makes a failure print both trees.
void sameTrees(const Replicas& r) { EXPECT_EQ(describe(treeOf(r.a)), describe(treeOf(r.b))); }

std::string fileIn(const std::string& dir, const std::string& name) { return TestSupport::readFile(dir + "/" + name); }

// Sets access and modification time alike. It returns void because ASSERT needs that, and a
// failure leaves only this helper, not the calling scenario.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// Uses lstat, so for a symbolic link it would give the time of the link and not of its target.
// EXPECT is used because ASSERT can't return from a function with a result.
time_t mtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mtime;
}

auto batch = [](const Replicas&) { return std::vector<std::string>{"-batch"}; };

// Two versions of f changed differently, and one ordinary change beside them.
void conflictOnF(const Replicas& r) {
  // After oldF and the first run both sides hold "old", so A and B are each a change and they
  // differ: a conflict. g exists in a alone and needs no decision.
  r.write(r.a + "/f", "A");
  r.write(r.b + "/f", "B");
  r.write(r.a + "/g", "new");
}
void oldF(const Replicas& r) { r.write(r.a + "/f", "old"); }

// The names become test names, so they must be unique and made of letters and digits. The first
// fields of each row are name, before, change and options, then the exit code and the check.
const std::vector<Scenario> scenarios = {
    {"FirstSynchronization", nullptr,
     [](const Replicas& r) {
       r.write(r.a + "/f1", "one");
       r.write(r.a + "/d/g", "two");
       r.write(r.b + "/h", "three");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       sameTrees(r);
       EXPECT_EQ(fileIn(r.b, "d/g"), "two");
       EXPECT_EQ(fileIn(r.a, "h"), "three");
       // d and the g inside it count as one item, which with f1 and h makes three.
       EXPECT_TRUE(contains(log, "Synchronization complete  (3 items transferred, 0 skipped, 0 failures)\n")) << log;
       // Without archives, new things are shown without "new".
       EXPECT_TRUE(contains(res.out, "file     ---->            f1  \n")) << res.out;
       // a is the left column and b the right, and the arrow points to the side that will be
       // written.
       EXPECT_TRUE(contains(res.out, "         <---- file       h  \n")) << res.out;
       EXPECT_TRUE(contains(res.out, "Warning: No archive files were found for these roots.")) << res.out;
     }},

    {"NothingToDo", oldF, [](const Replicas&) {}, batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       EXPECT_TRUE(contains(res.err, "Nothing to do: replicas have not changed since last sync.")) << res.err;
       // The log text covers this run only; the summary of the preparing run isn't in it.
       EXPECT_FALSE(contains(log, "Synchronization")) << log;
       EXPECT_FALSE(contains(res.out, "Proceed")) << res.out;
     }},

    {"ChangesInEachReplica",
     [](const Replicas& r) {
       r.write(r.a + "/f1", "1");
       r.write(r.a + "/f2", "2");
     },
     [](const Replicas& r) {
       // Each file changes on one side only, so no conflict arises, although items travel in both
       // directions within one run.
       r.write(r.a + "/f1", "1 new");
       r.write(r.b + "/f2", "2 new");
       r.write(r.b + "/n", "n");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       sameTrees(r);
       EXPECT_EQ(fileIn(r.b, "f1"), "1 new");
       EXPECT_EQ(fileIn(r.a, "f2"), "2 new");
       EXPECT_EQ(fileIn(r.a, "n"), "n");
       EXPECT_TRUE(contains(res.out, "changed  ---->            f1  \n")) << res.out;
       EXPECT_TRUE(contains(res.out, "         <---- changed    f2  \n")) << res.out;
       EXPECT_TRUE(contains(res.out, "         <---- new file   n  \n")) << res.out;
       EXPECT_TRUE(contains(res.out, "100%  00:00 ETA")) << res.out;  // the progress line
       EXPECT_TRUE(contains(log, "Synchronization complete  (3 items transferred, 0 skipped, 0 failures)\n")) << log;
     }},

    {"BothChangedTheSameWay", oldF,
     [](const Replicas& r) {
       // Both sides move from "old" to the same text, so there is nothing to copy and nothing to
       // decide, only a new common state to record.
       r.write(r.a + "/f", "same");
       r.write(r.b + "/f", "same");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       EXPECT_TRUE(contains(res.err, "Nothing to do: replicas have been changed only in identical ways since last sync."))
           << res.err;
       EXPECT_FALSE(contains(log, "Synchronization")) << log;
       // The identical change was recorded: the next run has nothing at all.
       RunResult again = r.sync({"-batch"});
       // This further run doesn't disturb the checks on log, which was read before check was
       // called.
       EXPECT_EQ(again.exitCode, 0);
       EXPECT_TRUE(contains(again.err, "Nothing to do: replicas have not changed since last sync.")) << again.err;
     }},

    {"ConflictSkippedInBatchMode", oldF, conflictOnF, batch, 1,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       // Neither version may overwrite the other, while g beside them is still copied. The skipped
       // f is what makes the exit code 1.
       EXPECT_EQ(fileIn(r.a, "f"), "A");
       EXPECT_EQ(fileIn(r.b, "f"), "B");
       EXPECT_EQ(fileIn(r.b, "g"), "new");
       EXPECT_TRUE(contains(res.out, "changed  <-?-> changed    f  \n")) << res.out;
       EXPECT_TRUE(contains(log, "Synchronization complete  (1 item transferred, 1 skipped, 0 failures)\n"
                                 "  skipped: f\n"))
           << log;
     }},

    {"ConflictDecidedByPrefer", oldF, conflictOnF,
     [](const Replicas& r) { return std::vector<std::string>{"-batch", "-prefer", r.b}; }, 0,
     [](const Replicas& r, const RunResult&, const std::string& log) {
       // The preference settles only the conflict: f goes from b to a, yet g still goes from a to
       // b although b is preferred. That makes two items.
       sameTrees(r);
       EXPECT_EQ(fileIn(r.a, "f"), "B");
       EXPECT_EQ(fileIn(r.b, "g"), "new");
       EXPECT_TRUE(contains(log, "(2 items transferred, 0 skipped, 0 failures)")) << log;
     }},

    {"ForceDecidesEveryItem",
     [](const Replicas& r) {
       oldF(r);
       r.write(r.a + "/k", "keep");
     },
     [](const Replicas& r) {
       // Gives one item of each kind: f is a conflict, k changed in a alone and g is new in a.
       // With -prefer only f would be affected; with -force all three follow b.
       conflictOnF(r);
       r.write(r.a + "/k", "changed in a");
     },
     [](const Replicas& r) { return std::vector<std::string>{"-batch", "-force", r.b}; }, 0,
     [](const Replicas& r, const RunResult&, const std::string&) {
       sameTrees(r);
       EXPECT_EQ(fileIn(r.a, "f"), "B");
       EXPECT_EQ(fileIn(r.a, "k"), "keep");  // b's unchanged version wins too
       EXPECT_FALSE(fs::exists(r.a + "/g"));  // b has no g: force deletes it
     }},

    {"Deletions",
     [](const Replicas& r) {
       // One file to delete in a, one directory to delete in b and one file that neither side
       // touches.
       r.write(r.a + "/f", "f");
       r.write(r.a + "/d/g", "g");
       r.write(r.a + "/stay", "s");
     },
     [](const Replicas& r) {
       fs::remove(r.a + "/f");
       fs::remove_all(r.b + "/d");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       sameTrees(r);
       Tree a = treeOf(r.a);
       // Only stay is left. d must be gone together with its g, since a remaining empty directory
       // would count as an entry too.
       EXPECT_EQ(a.size(), 1u) << describe(a);
       EXPECT_EQ(a.count("stay"), 1u);
       EXPECT_TRUE(contains(res.out, "deleted  ---->            f  \n")) << res.out;
       EXPECT_TRUE(contains(log, "[BGN] Deleting f\n")) << log;
       // A deleted directory is logged once under its own name, with d/g going along with it.
       EXPECT_TRUE(contains(log, "[BGN] Deleting d\n")) << log;
     }},

    {"EmptiedReplicaAbortsBatchRun",
     [](const Replicas& r) {
       r.write(r.a + "/f", "f");
       r.write(r.a + "/g", "g");
     },
     [](const Replicas& r) {
       // The root a itself remains but holds nothing. Taken literally, this would mean deleting
       // everything in b, which a batch run refuses.
       fs::remove(r.a + "/f");
       fs::remove(r.a + "/g");
     },
     batch, 3,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       // b keeps its files, so the content can still be recovered from it.
       EXPECT_EQ(fileIn(r.b, "f"), "f");
       EXPECT_EQ(fileIn(r.b, "g"), "g");
       EXPECT_TRUE(contains(res.out, "Aborting...\n")) << res.out;
       EXPECT_TRUE(contains(log, "The root of one of the replicas has been completely emptied.\n")) << log;
       EXPECT_FALSE(contains(log, "[BGN]")) << log;
     }},

    {"PropertiesOnly", oldF, [](const Replicas& r) { fs::permissions(r.a + "/f", fs::perms(0600)); }, batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       sameTrees(r);
       // treeOf writes the mode in octal and then the contents, so this shows that the mode
       // arrived and the text stayed. A missing f would give an empty string and fail.
       EXPECT_EQ(treeOf(r.b)["f"], "file 600 old");
       EXPECT_TRUE(contains(res.out, "props    ---->            f  \n")) << res.out;
       EXPECT_TRUE(contains(log, "[BGN] Copying properties for f\n")) << log;
     }},

    {"Symlinks", oldF,
     [](const Replicas& r) {
       // One link leads to an existing file and one to nothing. Both must cross as links with
       // their target text unchanged, so a run that followed them would fail on dangling.
       fs::create_symlink("f", r.a + "/l");
       fs::create_symlink("nowhere", r.b + "/dangling");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string&) {
       sameTrees(r);
       EXPECT_EQ(treeOf(r.b)["l"], "link f");
       EXPECT_EQ(treeOf(r.a)["dangling"], "link nowhere");
       EXPECT_TRUE(contains(res.out, "new link ---->            l  \n")) << res.out;
     }},

    {"FileReplacedByDirectory", [](const Replicas& r) { r.write(r.a + "/x", "file"); },
     [](const Replicas& r) {
       // The file has to go first, because write creates the parent directory x and can't do so
       // while a file has that name.
       fs::remove(r.a + "/x");
       r.write(r.a + "/x/y", "inside");
     },
     batch, 0,
     [](const Replicas& r, const RunResult& res, const std::string&) {
       sameTrees(r);
       EXPECT_EQ(fileIn(r.b, "x/y"), "inside");
       // The change of kind is shown as one new directory, with no separate line expected for
       // deleting the file.
       EXPECT_TRUE(contains(res.out, "new dir  ---->            x  \n")) << res.out;
     }},

    {"IgnorePatternOnTheCommandLine", oldF,
     [](const Replicas& r) {
       // The pattern looks at the last part of a path, so it has to catch x.tmp at the top as well
       // as y.tmp inside d.
       r.write(r.a + "/x.tmp", "scratch");
       r.write(r.a + "/d/y.tmp", "scratch");
       r.write(r.a + "/keep", "k");
     },
     [](const Replicas&) { return std::vector<std::string>{"-batch", "-ignore", "Name *.tmp"}; }, 0,
     [](const Replicas& r, const RunResult&, const std::string& log) {
       Tree b = treeOf(r.b);
       EXPECT_EQ(b.count("keep"), 1u);
       // d itself doesn't match the pattern, so it is created in b even though its only file is
       // ignored.
       EXPECT_EQ(b.count("d"), 1u);
       EXPECT_EQ(b.count("x.tmp"), 0u);
       EXPECT_EQ(b.count("d/y.tmp"), 0u);
       EXPECT_FALSE(contains(log, ".tmp")) << log;
     }},

    {"IgnoreEverythingButOnePath", nullptr,
     [](const Replicas& r) {
       r.write(r.a + "/keep", "k");
       r.write(r.a + "/other", "o");
       r.write(r.a + "/d/x", "x");
     },
     [](const Replicas&) {
       // The first pattern ignores each top-level name, and the second takes keep out again. d is
       // ignored as a whole, so d/x isn't reached.
       return std::vector<std::string>{"-batch", "-ignore", "Path *", "-ignorenot", "Path keep"};
     },
     0,
     [](const Replicas& r, const RunResult& res, const std::string&) {
       Tree b = treeOf(r.b);
       // Counting the entries also rules out an empty d, which a check for d/x alone would miss.
       EXPECT_EQ(b.size(), 1u) << describe(b);
       EXPECT_EQ(fileIn(r.b, "keep"), "k");
       EXPECT_FALSE(contains(res.err, "Nothing to do")) << res.err;
     }},

    {"PathRestriction",
     [](const Replicas& r) {
       r.write(r.a + "/d/f", "d old");
       r.write(r.a + "/e/f", "e old");
     },
     [](const Replicas& r) {
       r.write(r.a + "/d/f", "d new");
       r.write(r.a + "/e/f", "e new");
     },
     [](const Replicas&) { return std::vector<std::string>{"-batch", "-path", "d"}; }, 0,
     [](const Replicas& r, const RunResult&, const std::string& log) {
       EXPECT_EQ(fileIn(r.b, "d/f"), "d new");
       // e/f changed as well, but lies outside the given path. It must be neither copied nor
       // recorded as done, or the unrestricted run below would miss it.
       EXPECT_EQ(fileIn(r.b, "e/f"), "e old");
       EXPECT_TRUE(contains(log, "(1 item transferred, 0 skipped, 0 failures)")) << log;
       // The other path is still pending for an unrestricted run.
       RunResult rest = r.sync({"-batch"});
       EXPECT_EQ(rest.exitCode, 0);
       EXPECT_EQ(fileIn(r.b, "e/f"), "e new");
     }},

    {"TimesAreCopied", nullptr,
     [](const Replicas& r) {
       r.write(r.a + "/f", "new contents");
       // Comes after the write, which would itself set the time to now.
       setMtime(r.a + "/f", 1000000000);
     },
     [](const Replicas&) { return std::vector<std::string>{"-batch", "-times"}; }, 0,
     [](const Replicas& r, const RunResult&, const std::string&) {
       EXPECT_EQ(fileIn(r.b, "f"), "new contents");
       // b/f was created during this run, so it can have this old time only if the time was copied
       // from a.
       EXPECT_EQ(mtimeOf(r.b + "/f"), 1000000000);
       // A change of time alone is a change of properties.
       setMtime(r.a + "/f", 1100000000);
       // The contents are equal on both sides now, so a props line, and not a changed one, shows
       // that no new version of the file was seen.
       RunResult again = r.sync({"-batch", "-times"});
       EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
       EXPECT_TRUE(contains(again.out, "props    ---->            f  \n")) << again.out;
       EXPECT_EQ(mtimeOf(r.b + "/f"), 1100000000);
     }},

    {"SilentShowsNothingForOrdinaryChanges", oldF, [](const Replicas& r) { r.write(r.a + "/f", "new"); },
     [](const Replicas&) { return std::vector<std::string>{"-silent"}; }, 0,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       EXPECT_EQ(fileIn(r.b, "f"), "new");
       // Compared for equality, not searched, so a single stray line on either stream fails. The
       // run also gets no input, so it must not ask for a command.
       EXPECT_EQ(res.out, "");
       EXPECT_EQ(res.err, "");
       EXPECT_TRUE(contains(log, "Synchronization complete  (1 item transferred, 0 skipped, 0 failures)\n")) << log;
     }},

    {"SilentShowsConflictLinesOnly", oldF, conflictOnF, [](const Replicas&) { return std::vector<std::string>{"-silent"}; },
     1,
     [](const Replicas& r, const RunResult& res, const std::string& log) {
       EXPECT_EQ(fileIn(r.b, "g"), "new");
       // The copied g must not appear, only the item left undecided. As the comparison is exact,
       // no summary or progress may follow either.
       EXPECT_EQ(res.out, "changed  <-?-> changed    f  \n");
       EXPECT_EQ(res.err, "");
       EXPECT_TRUE(contains(log, "  skipped: f\n")) << log;
     }},

    {"TerseBatchLinesEndWithANewline", oldF, conflictOnF,
     [](const Replicas&) { return std::vector<std::string>{"-batch", "-terse"}; }, 1,
     [](const Replicas&, const RunResult& res, const std::string&) {
       // Searched as one string across both lines, so nothing may come between them, not even an
       // empty line.
       EXPECT_TRUE(contains(res.out, "changed  <-?-> changed    f  \nnew file ---->            g  \n")) << res.out;
       EXPECT_FALSE(contains(res.out, "ETA")) << res.out;
     }},
};

// Holds no state of its own: the test body makes its own Replicas, so scenarios can't affect each
// other.
class SyncScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SyncScenario, Runs) {
  const Scenario& s = GetParam();
  Replicas r;
  // A std::function made from nullptr is false, so such a scenario goes straight to its change and
  // the run under test finds no archives.
  if (s.before) {
    s.before(r);
    RunResult first = r.sync({"-batch"});
    // ASSERT, because without a recorded common state the later changes would be judged as a first
    // synchronization and each check would mislead.
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(r.archives(), 2);
  }
  s.change(r);
  // Read after the preparing run and just before the one under test, so check gets only the new
  // part of the log. With no log file yet this is 0.
  size_t logLength = r.log().size();
  RunResult res = r.sync(s.options(r));
  EXPECT_EQ(res.exitCode, s.code) << res.out << res.err;
  // Holds for aborted runs too: they keep the two archives of the preparing run. It must come
  // before check, which may start further runs.
  EXPECT_EQ(r.archives(), 2) << "after " << s.name;
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  s.check(r, res, r.logSince(logLength));
}

// GoogleTest finds this by the type's namespace, so it must stay beside Scenario. Without it, a
// failing case would be printed as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The table is copied while the program's static objects are being set up, so scenarios must be
// defined above this in the same source file. The last argument names each case after its scenario
// instead of its index.
INSTANTIATE_TEST_SUITE_P(Sync, SyncScenario, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
