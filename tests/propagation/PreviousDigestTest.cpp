// The reading of the version a transfer replaces, taken while the new version arrives:
// what it vouches for, and when it vouches for nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/Fd.h"
#include "fs/Fingerprint.h"
#include "fs/Props.h"
#include "propagation/Transfer.h"
#include "remote/Workers.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using TestSupport::randomBytes;

using TestSupport::WorkerLimit;

// A failed open is recorded as a test failure but does not stop the caller, which then goes on
// with descriptor -1.
Fd::Fd openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return Fd::Fd(fd);
}

// Files last changed more than the settling age ago, made once for the whole table.
void waitUntilSettled() {
  // The extra 0.2 seconds keep the files clear of the boundary, where rounding of times could
  // decide the outcome.
  std::this_thread::sleep_for(std::chrono::duration<double>(Transfer::PreviousDigest::settledAge + 0.2));
}

// Settled files are written first, then one wait serves them all, and the fresh file is written
// last so that it is still young when its turn comes.
TEST(PreviousDigest, VouchesOnlyForAWholeReadingOfAFileThatStoodStill) {
  struct Case {
    std::string name;
    std::string contents;
    bool settled;  // last changed before the settling age
    int workers;
    bool vouches;
  };
  // The first size, 3145745 bytes, is 17 more than 3 MiB, so the reading ends on a partial block.
  const std::vector<Case> cases = {
      {"a settled file read on a worker", randomBytes(3 * 1024 * 1024 + 17, 1), true, 4, true},
      {"a settled file read by the taker, no worker being allowed", randomBytes(300000, 2), true, 0, true},
      {"an empty settled file", "", true, 4, true},
      {"a file changed just now: a write after the reading could leave its status as it was", randomBytes(300000, 3),
       false, 4, false},
  };
  TestSupport::TempDir dir;
  auto pathOf = [&](size_t i) { return dir / ("f" + std::to_string(i)); };
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i].settled) TestSupport::writeFile(pathOf(i), cases[i].contents);
  waitUntilSettled();
  for (size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].settled) TestSupport::writeFile(pathOf(i), cases[i].contents);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The limit and the descriptor are declared before the reading, so they are destroyed after it
    // and stay in force for as long as it exists.
    WorkerLimit limit(c.workers);
    Fd::Fd fd = openRead(pathOf(i));
    // Status taken before the reading starts, as the yardstick for the inode and ctime in the
    // result.
    struct stat st {};
    ASSERT_EQ(::fstat(fd.fd(), &st), 0);
    ASSERT_EQ(::lseek(fd.fd(), 5, SEEK_SET), 5);  // the applier's position, which the reading leaves alone
    Transfer::PreviousDigest reading(fd.fd());
    std::optional<Transfer::PreviousDigest::Result> got = reading.take();
    EXPECT_EQ(::lseek(fd.fd(), 0, SEEK_CUR), 5);
    // A mismatch ends the whole test, so the code below can rely on the expected presence of a
    // result.
    ASSERT_EQ(got.has_value(), c.vouches);
    if (!got) continue;
    EXPECT_EQ(Fingerprint::toHex(got->digest), Fingerprint::toHex(Fingerprint::ofString(c.contents)));
    EXPECT_EQ(got->inode, static_cast<std::int64_t>(st.st_ino));
    EXPECT_EQ(got->ctime, Props::statCtime(st));
    EXPECT_EQ(got->length, static_cast<Uutil::FileSize>(c.contents.size()));
  }
}

// A pipe has no stable contents to vouch for, and a default-constructed reading has no file at
// all; both have to give an empty result.
TEST(PreviousDigest, VouchesForNothingButARegularFile) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The writing end stays open, so a read from the empty pipe would block instead of reporting the
  // end of the data.
  Fd::Fd in(ends[0]), out(ends[1]);
  Transfer::PreviousDigest reading(in.fd());
  EXPECT_FALSE(reading.take().has_value());
  EXPECT_FALSE(Transfer::PreviousDigest().take().has_value());
}

}  // namespace
