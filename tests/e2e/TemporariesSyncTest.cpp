// Whole runs around the temporaries and the commit log a run leaves in the replicas
// and the home directory: whatever fails, the next run can still start and converge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// The tag of a root's temporary names, from the "Archive name is <root>;...; hashcode
// is <tag>" lines of -showarchive.
std::string tagOf(const RunResult& res, const std::string& root) {
  const std::string intro = "Archive name is ", hash = "hashcode is ";
  for (size_t at = res.err.find(intro); at != std::string::npos; at = res.err.find(intro, at + 1)) {
    std::string line = res.err.substr(at, res.err.find('\n', at) - at);
    std::string thisRoot = line.substr(intro.size(), line.find(';') - intro.size());
    if (Util::endsWith(thisRoot, "/" + root)) return line.substr(line.find(hash) + hash.size());
  }
  ADD_FAILURE() << "no archive name for " << root << " in\n" << res.err;
  return "";
}

std::string temporaryName(const std::string& name, const std::string& tag) {
  return ".#" + name + "." + tag + ".duplia.tmp";
}

TEST(SyncTemporaries, AMoveAsideThatFailsFailsTheItemAndLeavesTheNextRunsFree) {
  Replicas r;
  r.write(r.a + "/d/x", "x");
  r.write(r.a + "/e/x", "x");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  fs::remove_all(r.a + "/d");
  fs::remove_all(r.a + "/e");
  r.write(r.a + "/d", "now a file");
  r.write(r.a + "/e", "now a file");
  TestSupport::Immutable locked(r.b + "/d");
  if (!locked.ok()) GTEST_SKIP() << "the immutable flag is not available here (needs root)";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 2) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, "Failed [d]: Error in renaming:\nOperation not permitted")) << res.out;
    EXPECT_FALSE(contains(res.out + res.err, "commit log")) << res.out << res.err;
    EXPECT_FALSE(fs::exists(r.home + "/DANGER.README"));
    EXPECT_EQ(TestSupport::readFile(r.b + "/e"), "now a file");
    EXPECT_EQ(TestSupport::readFile(r.b + "/d/x"), "x");
    // The first run committed e: only d is left to do.
    EXPECT_EQ(contains(res.out, "---->            e"), run == 1) << res.out;
  }
}

TEST(SyncTemporaries, ALeftoverThatCannotBeDeletedIsAWarningAndItsDirectoryStillSynchronizes) {
  Replicas r;
  r.write(r.a + "/sub/f", "f");
  RunResult first = r.sync({"-batch", "-showarchive"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  std::string leftover = r.a + "/sub/" + temporaryName("x", tagOf(first, r.a));
  r.write(leftover + "/inner", "partial copy of an earlier run");
  r.write(r.a + "/sub/new", "new");
  TestSupport::Immutable locked(leftover);
  if (!locked.ok()) GTEST_SKIP() << "the immutable flag is not available here (needs root)";

  RunResult res = r.sync({"-batch"});
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_TRUE(contains(res.out + res.err, "Warning: Could not delete " + leftover +
                                              ", a temporary file left by an earlier run:\nError in deleting:\n"))
      << res.out << res.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/sub/new"), "new");
  EXPECT_TRUE(fs::exists(leftover + "/inner"));
  EXPECT_FALSE(fs::exists(r.b + "/sub/" + fs::path(leftover).filename().string()));
}

TEST(SyncTemporaries, NamesAsLongAsTheFileSystemAllowsAreCopiedAndReplaced) {
  Replicas r;
  const size_t limit = static_cast<size_t>(::pathconf(r.a.c_str(), _PC_NAME_MAX));
  const std::string file(limit, 'f'), dir(limit, 'd');
  r.write(r.a + "/" + file, "a file");
  r.write(r.a + "/" + dir + "/inner", "in a directory");
  RunResult first = r.sync({"-batch"});
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(describe(treeOf(r.a)), describe(treeOf(r.b)));

  // Each replaced by the other kind: the old versions are moved aside first.
  fs::remove(r.a + "/" + file);
  r.write(r.a + "/" + file + "/inner", "now a directory");
  fs::remove_all(r.a + "/" + dir);
  r.write(r.a + "/" + dir, "now a file");
  RunResult second = r.sync({"-batch"});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(describe(treeOf(r.a)), describe(treeOf(r.b)));

  RunResult third = r.sync({"-batch"});
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
  EXPECT_TRUE(contains(third.err, "Nothing to do: replicas have not changed since last sync.")) << third.err;
}

// A run interrupted while copying into the first replica leaves its temporary there:
// it must carry that replica's tag, or no later run recognises and removes it.
TEST(SyncTemporaries, TheTemporaryARunWritesIntoTheFirstReplicaIsCleanedByTheNextRun) {
  Replicas r;
  r.write(r.b + "/g", "from b");
  RunResult res = r.sync({"-batch", "-debug", "files", "-showarchive"});
  ASSERT_EQ(res.exitCode, 0) << res.out << res.err;
  const std::string copying = "copyRec g --> ";
  size_t at = res.err.find(copying);
  ASSERT_NE(at, std::string::npos) << res.err;
  at += copying.size();
  std::string temp = res.err.substr(at, res.err.find(' ', at) - at);
  EXPECT_EQ(temp, temporaryName("g", tagOf(res, r.a)));

  // What the run would have left had it been stopped before the rename.
  r.write(r.a + "/" + temp, "partial");
  RunResult next = r.sync({"-batch"});
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_FALSE(fs::exists(r.a + "/" + temp));
}

}  // namespace
