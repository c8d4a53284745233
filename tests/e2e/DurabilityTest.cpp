// What a run commits must be on disk before the archives say so: the replicas written
// to are flushed before the new archives are written, each new archive before the
// archive it replaces is rewritten, the commit log before the moves it announces; and
// nothing of this with -fsync=false. A power cut cannot be simulated here: the order
// is read from the program's debug lines and, where strace is installed, from the
// system calls themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the first line at or after `from` that starts with `prefix`; -1 if none.
long find(const std::vector<std::string>& lines, const std::string& prefix, long from = 0) {
  for (long i = from; i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<size_t>(i)].rfind(prefix, 0) == 0) return i;
  return -1;
}

long findLast(const std::vector<std::string>& lines, const std::string& prefix) {
  for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i)
    if (lines[static_cast<size_t>(i)].rfind(prefix, 0) == 0) return i;
  return -1;
}

// Both replicas synchronized once with "f", then f edited in a.
class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::writeFile(r.a + "/f", "first");
    ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
    TestSupport::writeFile(r.a + "/f", "second version");
  }
  Replicas r;
};

TEST_F(Durability, ReplicaAndArchivesAreFlushedBeforeTheArchivesTheyReplace) {
  TestSupport::RunResult run = r.sync({"-batch", "-debug", "fsync", "-debug", "update"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "second version");
  std::vector<std::string> lines = linesOf(run.err);
  const std::string save = "[update] Saving archive in ", copy = "[update] Copying archive ";

  long flushed = find(lines, "[fsync] syncfs " + r.b);
  ASSERT_GE(flushed, 0) << run.err;
  EXPECT_LT(find(lines, "[fsync] syncfs " + r.a), 0) << "replica a was not written to";
  long firstSave = find(lines, save);
  ASSERT_GE(firstSave, 0) << run.err;
  EXPECT_LT(flushed, firstSave);

  // Each scratch archive is flushed after it is written; the directory that the
  // renames into new archives changed is flushed before any main archive is rewritten.
  int saved = 0;
  for (long i = find(lines, save); i >= 0; i = find(lines, save, i + 1), ++saved) {
    std::string scratch = lines[static_cast<size_t>(i)].substr(save.size());
    EXPECT_GT(find(lines, "[fsync] fsync " + scratch, i), i) << scratch;
  }
  EXPECT_EQ(saved, 2);
  long dirFlushed = -1;
  for (size_t i = 0; i < lines.size() && dirFlushed < 0; ++i)
    if (lines[i] == "[fsync] fsync " + r.prog) dirFlushed = static_cast<long>(i);
  long lastScratchFlushed = findLast(lines, "[fsync] fsync " + r.prog + "/sc");
  long firstCopy = find(lines, copy);
  ASSERT_GE(firstCopy, 0) << run.err;
  EXPECT_LT(lastScratchFlushed, dirFlushed);
  EXPECT_LT(dirFlushed, firstCopy);

  // Each main archive is complete on disk before the new archive is removed.
  int copied = 0;
  for (long i = firstCopy; i >= 0; i = find(lines, copy, i + 1), ++copied) {
    const std::string& line = lines[static_cast<size_t>(i)];
    std::string fresh = line.substr(copy.size(), line.find(" to ") - copy.size());
    std::string main = line.substr(line.find(" to ") + 4);
    long mainFlushed = find(lines, "[fsync] fsync " + main, i);
    long removed = find(lines, "[update] Removing archive " + fresh, i);
    EXPECT_GT(mainFlushed, i) << main;
    EXPECT_GT(removed, mainFlushed) << fresh;
  }
  EXPECT_EQ(copied, 2);
}

TEST_F(Durability, TheCommitLogIsFlushedBeforeTheMoveItAnnounces) {
  // A file replaced by a directory is moved aside first, announced by the commit log.
  ASSERT_EQ(::unlink((r.a + "/f").c_str()), 0);
  fs::create_directory(r.a + "/f");
  TestSupport::writeFile(r.a + "/f/inside", "x");
  TestSupport::RunResult run = r.sync({"-batch", "-debug", "fsync", "-debug", "files"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::is_directory(r.b + "/f"));
  std::vector<std::string> lines = linesOf(run.err);
  long logFlushed = find(lines, "[fsync] fsync " + r.home + "/DANGER.README");
  long moved = find(lines, "[files] moving " + r.b + "/f to ");
  ASSERT_GE(logFlushed, 0) << run.err;
  ASSERT_GE(moved, 0) << run.err;
  EXPECT_LT(logFlushed, moved);
}

TEST_F(Durability, NothingIsFlushedWithFsyncFalse) {
  TestSupport::RunResult run = r.sync({"-batch", "-fsync=false", "-debug", "fsync"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "second version");
  EXPECT_FALSE(contains(run.err, "[fsync]")) << run.err;
  // The archives were still committed: the next run has nothing to do.
  TestSupport::RunResult next = r.sync({"-batch"});
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_TRUE(contains(next.out + next.err, "Nothing to do")) << next.out << next.err;
}

TEST_F(Durability, ANothingChangedRunFlushesNothing) {
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  TestSupport::RunResult run = r.sync({"-batch", "-debug", "fsync"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "[fsync]")) << run.err;
}

// The same order seen in the system calls: syncfs before the renames that commit the
// new archives, a flush between those renames and the rewriting of a main archive.
TEST_F(Durability, SystemCallsHappenInTheCommitOrder) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  auto traced = [&](const std::string& options) {
    std::string trace = r.dir / "trace";
    std::string command = "cd " + r.dir.path() + " && HOME=" + r.home + " DUPLIA=" + r.prog +
                          // The leak checker of sanitized builds cannot work under ptrace.
                          " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + trace + " -e trace=syncfs,fsync,fdatasync,rename,renameat,renameat2,openat " +
                          DUPLIA_BINARY + " " + r.a + " " + r.b + " -batch " + options + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return linesOf(TestSupport::readFile(trace));
  };
  auto index = [](const std::vector<std::string>& lines, auto&& matches, bool last = false) {
    long found = -1;
    for (long i = 0; i < static_cast<long>(lines.size()); ++i)
      if (matches(lines[static_cast<size_t>(i)])) {
        found = i;
        if (!last) break;
      }
    return found;
  };
  auto has = [](const std::string& line, const std::string& a, const std::string& b = "") {
    return contains(line, a) && contains(line, b);
  };

  std::vector<std::string> lines = traced("");
  long syncfs = index(lines, [&](const std::string& l) { return has(l, "syncfs("); });
  long firstCommit = index(lines, [&](const std::string& l) { return has(l, "rename", r.prog + "/sc"); });
  long lastCommit = index(lines, [&](const std::string& l) { return has(l, "rename", r.prog + "/sc"); }, true);
  long rewrite = index(lines, [&](const std::string& l) { return has(l, "openat(", r.prog + "/ar") && has(l, "O_TRUNC"); });
  ASSERT_GE(syncfs, 0);
  ASSERT_GE(firstCommit, 0);
  ASSERT_GE(rewrite, 0);
  EXPECT_LT(syncfs, firstCommit);
  EXPECT_LT(lastCommit, rewrite);
  long flushBetween = -1;
  for (long i = lastCommit + 1; i < rewrite; ++i)
    if (has(lines[static_cast<size_t>(i)], "fsync(")) flushBetween = i;
  EXPECT_GE(flushBetween, 0) << "the new archives' directory is flushed before a main archive is rewritten";

  TestSupport::writeFile(r.a + "/f", "third version");
  std::vector<std::string> quiet = traced("-fsync=false");
  EXPECT_LT(index(quiet, [&](const std::string& l) { return has(l, "sync("); }), 0) << "no flush with -fsync=false";
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "third version");
}

}  // namespace
