/*
 * Checks that a lock file admits one holder at a time, within a process and between forked ones,
 * and that failures arrive as transient errors naming the operation. The fixture gives each test
 * its own temporary directory and sets the OS type from the parameter, so these tests run once as
 * Unix and once as Win32. Listing the directory afterwards shows whether acquiring left other
 * files behind. The last test stands outside the fixture and sets Unix itself.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/Lock.h"
#include "paths/Fspath.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

// A directory that cannot be opened gives an empty list, just like an empty one. Names come in
// readdir order, unsorted, so comparing more than one would need a sort.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  return names;
}

using TestSupport::transientText;

class LockTest : public ::testing::TestWithParam<Util::OsType> {
 protected:
  void SetUp() override { Util::setOsType(GetParam()); }
  // The OS type outlives the test, so Unix is put back for whatever runs next.
  void TearDown() override { Util::setOsType(Util::OsType::Unix); }
  // Must stay declared before lock, whose initializer uses it.
  TestSupport::TempDir dir;
  Fspath::Fspath lock = Fspath::localString2fspath(dir / "lkabc");
};

TEST_P(LockTest, AcquireIsExclusiveUntilReleased) {
  EXPECT_FALSE(Lock::isLocked(lock));
  EXPECT_TRUE(Lock::acquire(lock));
  EXPECT_TRUE(Lock::isLocked(lock));
  // The holder itself is refused too: a lock is not counted per process.
  EXPECT_FALSE(Lock::acquire(lock));
  EXPECT_TRUE(Lock::isLocked(lock));
  // Nothing but the lock file itself is left in the directory.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"lkabc"});
  struct stat st;
  ASSERT_EQ(stat(lock.str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Lock::release(lock);
  EXPECT_FALSE(Lock::isLocked(lock));
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_TRUE(Lock::acquire(lock));
  Lock::release(lock);
  Lock::release(lock);  // releasing what is not held is harmless
  EXPECT_FALSE(Lock::isLocked(lock));
}

TEST_P(LockTest, ALockLeftBehindByAnotherProcessIsRespected) {
  TestSupport::writeFile(lock.str(), "");
  EXPECT_FALSE(Lock::acquire(lock));
  EXPECT_TRUE(Lock::isLocked(lock));
  EXPECT_EQ(TestSupport::readFile(lock.str()), "");
}

TEST_P(LockTest, ErrorsAreTransientAndNameTheOperation) {
  Fspath::Fspath missingDir = Fspath::localString2fspath(dir / "no/such/dir/lk");
  EXPECT_TRUE(Util::startsWith(transientText([&] { Lock::acquire(missingDir); }), "Error in Lock.acquire:\n"));
  // A name of 5000 characters is beyond the file system's limit, so the lookup fails outright
  // instead of reporting that no lock exists.
  Fspath::Fspath tooLong = Fspath::localString2fspath(dir / std::string(5000, 'x'));
  EXPECT_TRUE(Util::startsWith(transientText([&] { Lock::isLocked(tooLong); }), "Error in Lock.test:\n"));
  EXPECT_NO_THROW(Lock::release(missingDir));
}

TEST_P(LockTest, ExactlyOneOfManyRacingProcessesWins) {
  constexpr int racers = 12;
  std::vector<pid_t> pids;
  for (int i = 0; i < racers; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool won = false;
      try {
        won = Lock::acquire(lock);
      } catch (...) {
        // Children leave through _exit so that they do not run the parent's cleanup, which would
        // remove the shared directory. Status 2 counts as neither winner nor loser, so an
        // exception breaks the expected 1 and 11.
        _exit(2);
      }
      _exit(won ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int winners = 0, losers = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
    if (WEXITSTATUS(status) == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, racers - 1);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"lkabc"});
}

INSTANTIATE_TEST_SUITE_P(Lock, LockTest, ::testing::Values(Util::OsType::Unix, Util::OsType::Win32),
                         [](const auto& info) { return info.param == Util::OsType::Unix ? "Unix" : "Win32"; });

TEST(LockUnix, AStaleTemporaryNameIsSkippedAndLeftAlone) {
  Util::setOsType(Util::OsType::Unix);
  TestSupport::TempDir dir;
  std::string base = dir / "lk1";
  std::string stale = base + std::to_string(getpid());
  TestSupport::writeFile(stale, "left by a crash");
  EXPECT_TRUE(Lock::acquire(Fspath::localString2fspath(base)));
  EXPECT_EQ(TestSupport::readFile(stale), "left by a crash");
  struct stat st;
  // With process id 500 the stale file is lk1500, and no lk1501 may remain after acquiring.
  EXPECT_NE(stat((base + std::to_string(getpid() + 1)).c_str(), &st), 0);
  // The lock is a file of its own, not a second name of the stale one.
  ASSERT_EQ(stat(stale.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
