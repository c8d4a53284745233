// Archives that later runs must be able to read back: what one run commits, the next
// run loads, also after a change of case mode; an archive file that is no file stops
// the run at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
namespace fs = std::filesystem;

const std::string nothingToDo = "Nothing to do: replicas have not changed since last sync.";

// The sanitizers' build takes several times the stack per directory level that a
// release build takes in its recursive scan; the program run here gets the room a
// release build needs for the same tree within the usual 8 MB.
class MoreStackForChildren {
 public:
  MoreStackForChildren() {
    getrlimit(RLIMIT_STACK, &saved_);
    struct rlimit more = saved_;
    if (more.rlim_max == RLIM_INFINITY || more.rlim_max >= 64 << 20) more.rlim_cur = 64 << 20;
    setrlimit(RLIMIT_STACK, &more);
  }
  ~MoreStackForChildren() { setrlimit(RLIMIT_STACK, &saved_); }

 private:
  struct rlimit saved_;
};

TEST(SyncArchive, ADeepTreeIsSynchronizedAgainOnLaterRuns) {
  MoreStackForChildren stack;
  Replicas r;
  std::string deep = r.a;
  for (int i = 0; i < 1500; ++i) {
    deep += "/d";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << i;
  }
  r.write(deep + "/f", "bottom");
  auto first = r.sync({"-batch"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  r.write(r.a + "/g", "later");
  auto second = r.sync({"-batch"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/g"), "later");
  auto third = r.sync({"-batch"});
  EXPECT_EQ(third.exitCode, 0) << third.err;
  EXPECT_TRUE(contains(third.err + third.out, nothingToDo)) << third.err;
}

TEST(SyncArchive, SwitchingTheCaseModeOfAnExistingPairJustWorks) {
  Replicas r;
  // Names whose order differs between the two modes, at the root and below.
  for (const char* f : {"B", "a", "Sub/Z", "Sub/y"}) r.write(r.a + "/" + f, f);
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  r.write(r.a + "/C", "new");
  r.write(r.a + "/Sub/x", "new below");
  auto switched = r.sync({"-batch", "-ignorecase", "true"});
  EXPECT_EQ(switched.exitCode, 0) << switched.err;
  EXPECT_FALSE(contains(switched.err, "Corrupted archive")) << switched.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/C"), "new");
  EXPECT_EQ(TestSupport::readFile(r.b + "/Sub/x"), "new below");
  for (const char* mode : {"true", "false"}) {
    auto again = r.sync({"-batch", "-ignorecase", mode});
    EXPECT_EQ(again.exitCode, 0) << mode << again.err;
    EXPECT_TRUE(contains(again.err + again.out, nothingToDo)) << mode << again.err;
  }
}

TEST(SyncArchive, AnArchiveFileThatIsNoFileStopsTheRunAtOnce) {
  Replicas r;
  r.write(r.a + "/f", "x");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  for (const auto& e : fs::directory_iterator(r.prog)) {
    if (e.path().filename().string().rfind("ar", 0) != 0) continue;
    fs::remove(e.path());
    fs::create_symlink("/dev/zero", e.path());
  }
  auto run = r.sync({"-batch"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(contains(run.err, "is not a regular file: move it away and try again")) << run.err;
}

// The archive files of a program directory with their bytes, which differ on each
// commit (the commit's mark is written into them).
std::string archiveBytes(const std::string& prog) {
  std::string all;
  for (const auto& e : fs::directory_iterator(prog))
    if (e.path().filename().string().rfind("ar", 0) == 0) all += e.path().string() + TestSupport::readFile(e.path());
  return all;
}

// A file whose time changed but whose contents did not is read once; a run that has
// nothing to propagate still commits the stamps it learnt, or every later run reads
// the file again.
TEST(SyncArchive, AFileTouchedWithoutChangeIsReadByOneRunOnly) {
  const std::string doubleCheck = "Double-check possibly updated file";
  for (bool inFirst : {true, false}) {
    Replicas r;
    r.write(r.a + "/same", "the same contents\n");
    r.write(r.a + "/dir/other", "untouched\n");
    ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
    std::string file = (inFirst ? r.a : r.b) + "/same";
    struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::string before = archiveBytes(r.prog);

    auto reads = r.sync({"-batch", "-debug", "verbose"});
    EXPECT_EQ(reads.exitCode, 0) << reads.err;
    EXPECT_TRUE(contains(reads.out + reads.err, doubleCheck)) << inFirst << reads.err;
    EXPECT_TRUE(contains(reads.out + reads.err, nothingToDo)) << inFirst << reads.err;
    std::string committed = archiveBytes(r.prog);
    EXPECT_NE(committed, before) << inFirst;

    auto trusts = r.sync({"-batch", "-debug", "verbose"});
    EXPECT_EQ(trusts.exitCode, 0) << trusts.err;
    EXPECT_FALSE(contains(trusts.out + trusts.err, doubleCheck)) << inFirst << trusts.err;
    // Nothing learnt, nothing written.
    EXPECT_EQ(archiveBytes(r.prog), committed) << inFirst;
  }
}

}  // namespace
