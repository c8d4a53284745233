// What start-up refuses before it touches a replica (a log file that cannot be
// written, roots that overlap, a lone root), and how the warnings of an interrupted
// earlier run read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// Nothing of a refused run reaches the replicas, the archives or the log.
void expectUntouched(const Replicas& r) {
  // Callers put f only in replica a and never synchronize the pair beforehand. So an f in b, or
  // any archive at all, can only come from the run being checked.
  EXPECT_FALSE(fs::exists(r.b + "/f"));
  EXPECT_EQ(r.archives(), 0);
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  EXPECT_FALSE(contains(r.log(), "[BGN]"));
}

TEST(StartupChecks, AnUnusableLogFileStopsTheRunBeforeTheReplicasOnce) {
  Replicas r;
  r.write(r.a + "/f", "pending");
  // Nothing creates the directory missing, so opening the log fails with "No such file or
  // directory" and cannot create the file.
  RunResult res = r.sync({"-batch", "-logfile", r.dir / "missing/x.log"});
  EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
  std::string message = "Fatal error: Error in opening the log file:\nNo such file or directory [open(" +
                        (r.dir / "missing/x.log") +
                        ")]\nGive logfile the name of a file that can be written, or set log to false.\n";
  // Counted rather than searched for, so that a message printed twice fails as well.
  EXPECT_EQ(countOf(res.err, message), 1) << res.err;
  EXPECT_FALSE(contains(res.err, "Contacting server")) << res.err;
  EXPECT_FALSE(contains(res.err, "Looking for changes")) << res.err;
  expectUntouched(r);

  // With the log off, the file is never needed.
  res = r.sync({"-batch", "-log=false", "-logfile", r.dir / "missing/x.log"});
  // The same pair is used again: f is still pending because the refused run copied nothing, and
  // its arrival in b shows that this run went all the way through.
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "pending");
}

TEST(StartupChecks, OverlappingRootsAndALoneRootAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // {A} stands for the first replica, {LINK} for a link to it
    int code;
    // Looked for as a part of the error output, so a case may give just the beginning of a
    // message. Placeholders are expanded here as in args.
    std::string expected;
  };
  const Case cases[] = {
      {"one root inside the other", {"{A}", "{A}/sub"}, 3,
       "Fatal error: The roots overlap: {A}/sub lies inside the other root, {A}.\nEach run would copy that replica "
       "into itself once more.\nGive two separate directories, or keep sub out of {A} with an ignore pattern.\n"},
      {"the outer one second", {"{A}/sub", "{A}"}, 3, "Fatal error: The roots overlap: {A}/sub lies inside the other root, {A}.\n"},
      {"a root inside that does not exist yet", {"{A}", "{A}/sub/new"}, 3,
       "Fatal error: The roots overlap: {A}/sub/new lies inside the other root, {A}.\n"},
      {"the same directory written differently", {"{A}", "{A}/../a/"}, 3,
       "Fatal error: The roots overlap: both are the directory {A}.\nGive two different directories to synchronize.\n"},
      {"the same directory through a link", {"{A}", "{LINK}"}, 3, "Fatal error: The roots overlap: both are the directory {A}.\n"},
      {"a single root", {"{A}/sub"}, 1,
       "Only one root was given ({A}/sub), but a run synchronizes two.\nTo synchronize it, give the other root too: "
       "duplia {A}/sub ROOT2\n(or name a profile that holds both roots: duplia PROFILENAME)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replicas r;
    r.write(r.a + "/f", "pending");
    r.write(r.a + "/sub/g", "inside");
    fs::create_directory_symlink(r.a, r.dir / "link");
    auto expand = [&](std::string text) {
      // The first pair spells out its type because the list's type cannot be deduced from bare
      // braces. Moving on by to.size() skips the text just inserted: with a at /t/a, "{A}/sub"
      // becomes "/t/a/sub" and the search goes on at index 4.
      for (auto [from, to] : {std::pair<std::string, std::string>("{LINK}", r.dir / "link"), {"{A}", r.a}})
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
          text.replace(at, from.size(), to);
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    args.push_back("-batch");
    // Taken after the files and the link are made, so that any difference later is the run's
    // doing.
    Tree before = treeOf(r.a);
    RunResult res = r.run(args);
    EXPECT_EQ(res.exitCode, c.code) << res.out << res.err;
    EXPECT_TRUE(contains(res.err, expand(c.expected))) << res.err;
    // The roots of these cases never include r.b, so this comparison is what would reveal a write
    // into the replica itself.
    EXPECT_EQ(describe(treeOf(r.a)), describe(before));
    expectUntouched(r);
  }
}

TEST(StartupChecks, AnInnerRootKeptOutOfTheOuterReplicaIsSynchronized) {
  Replicas r;
  r.write(r.a + "/f", "outer");
  r.write(r.a + "/sub/g", "inner");
  // The first run copies f down into sub and g up out of it. The second would bring in a sub/sub
  // if the ignore pattern did not hold, and the exact tree below would then differ.
  for (int run = 0; run < 2; ++run) {
    RunResult res = r.run({r.a, r.a + "/sub", "-batch", "-ignore", "Path sub"});
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  }
  EXPECT_EQ(describe(treeOf(r.a)), describe(Tree{{"f", "file 644 outer"},
                                                 {"g", "file 644 inner"},
                                                 {"sub", "dir 755"},
                                                 {"sub/f", "file 644 outer"},
                                                 {"sub/g", "file 644 inner"}}));
}

// Copies the archives of a synchronized pair to the names of new archives, as a run
// stopped between writing and installing them leaves them.
void leaveNewArchives(const Replicas& r, size_t howMany) {
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(r.prog))
    if (e.path().filename().string().rfind("ar", 0) == 0) archives.push_back(e.path());
  // A failed assertion here leaves only this helper, and the calling test goes on. howMany must
  // not exceed the two archives found.
  ASSERT_EQ(archives.size(), 2u);
  // Replaces the two-letter prefix, so an archive named ar12 is copied to tm12. Directory order is
  // unspecified, so with howMany 1 either archive may be the one copied.
  for (size_t i = 0; i < howMany; ++i)
    fs::copy_file(archives[i], archives[i].parent_path() / ("tm" + archives[i].filename().string().substr(2)));
}

TEST(StartupChecks, CrashRecoveryWarningsSayWarningOnce) {
  struct Case {
    // 2 gives both archives a new counterpart, 1 leaves one without.
    size_t newArchives;
    std::string warning;
  };
  const Case cases[] = {
      {2, "Warning: Duplia may have terminated abnormally last time.\nA new archive exists on all hosts: I'll use "
          "them.\n"},
      {1, "Warning: Duplia may have terminated abnormally last time.\nA new archive exists on some hosts only; it "
          "will be ignored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newArchives);
    Replicas r;
    r.write(r.a + "/f", "v1");
    // Creates the two archives that leaveNewArchives expects to find.
    ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
    leaveNewArchives(r, c.newArchives);
    // The copies match the installed archives, both recording v1. Whether the new ones are used or
    // ignored, v2 is therefore a plain change to propagate.
    r.write(r.a + "/f", "v2");
    RunResult res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, c.warning)) << res.out;
    EXPECT_FALSE(contains(res.out + res.err, "Warning: Warning:")) << res.out << res.err;
    // No new archive may remain in either case, or the next run would meet it again.
    EXPECT_EQ(r.filesStartingWith("tm"), 0);
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v2");
  }
}

}  // namespace
