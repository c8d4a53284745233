// The version a transfer replaces stays open across the rename over it and is closed
// afterwards, never before the rename and never left open for good.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs/Fd.h"
#include "fs/Os.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/TransferReplaced.h"
#include "remote/Lwt_unix.h"
#include "support/WorkerLimit.h"

namespace {

using namespace PropagationTest;

struct Held {
  int fd;
  ino_t inode;
};

// Whether the descriptor still refers to the file it was opened on: a number closed
// can be taken again at once by anything in the process (the sanitizers' runtimes open
// files of their own), so an open number alone proves nothing.
bool stillHolds(const Held& h) {
  struct stat st {};
  return ::fstat(h.fd, &st) == 0 && st.st_ino == h.inode;
}

// Turns the loop and waits for the closes it handed to the workers. The number is
// looked at only then: a close on another thread while this one asks is a race.
bool closedSoon(const Held& h) {
  for (int i = 0; i < 100; ++i) {
    run(Lwt_unix::sleep_for(0.0));
    TransferReplaced::waitForClosing();
    if (!stillHolds(h)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Held holdOpen(const Replica& r, const std::string& name) {
  Fd::Fd fd = Fd::open(r.at(name), O_RDONLY);
  struct stat st {};
  EXPECT_EQ(::fstat(fd.fd(), &st), 0);
  Held h{fd.fd(), st.st_ino};
  TransferReplaced::hold(r.fspath(), P(name), std::move(fd));
  return h;
}

// Other tests' transfers may have left descriptors held.
struct NoneHeld {
  NoneHeld() { TransferReplaced::letGoAll(); }
  ~NoneHeld() { TransferReplaced::letGoAll(); }
};

class TransferReplacedTest : public ::testing::TestWithParam<int> {
  NoneHeld none_;
};

// With workers and without: the close happens after the rename either way.
TEST_P(TransferReplacedTest, TheOldVersionStaysOpenAcrossTheRenameOverItThenCloses) {
  TestSupport::WorkerLimit limit(GetParam());
  Replica r;
  r.file("f", std::string(100000, 'o'));
  r.file("other", "x");
  r.file(".#f.duplia.tmp", "new");
  Held old = holdOpen(r, "f");
  ASSERT_EQ(TransferReplaced::heldCount(), 1u);

  // A rename onto another location leaves it held.
  r.file(".#other.duplia.tmp", "y");
  Os::renamePath(r.fspath(), P(".#other.duplia.tmp"), r.fspath(), P("other"));
  EXPECT_EQ(TransferReplaced::heldCount(), 1u);

  Os::renamePath(r.fspath(), P(".#f.duplia.tmp"), r.fspath(), P("f"));
  EXPECT_EQ(TransferReplaced::heldCount(), 0u);
  // Still open when the rename returns: the old file's blocks are freed later.
  ASSERT_TRUE(stillHolds(old));
  struct stat st {};
  ASSERT_EQ(::fstat(old.fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(r.read("f"), "new");
  EXPECT_TRUE(closedSoon(old));
}

INSTANTIATE_TEST_SUITE_P(Workers, TransferReplacedTest, ::testing::Values(0, 2));

// A transfer whose rename never came holds its descriptor only until later ones need
// the room, and a location held twice keeps only the later descriptor.
TEST(TransferReplaced, HoldsAtMostTheLimitAndOneDescriptorPerLocation) {
  NoneHeld none;
  Replica r;
  const std::size_t n = TransferReplaced::limit + 2;
  for (std::size_t i = 0; i < n; ++i) r.file("f" + std::to_string(i), "old");
  std::vector<Held> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(holdOpen(r, "f" + std::to_string(i)));
  EXPECT_EQ(TransferReplaced::heldCount(), TransferReplaced::limit);
  EXPECT_TRUE(closedSoon(held[0]));
  EXPECT_TRUE(closedSoon(held[1]));
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_TRUE(stillHolds(held[i])) << i;

  // The number it gets may be one closed above, never one still held.
  Held again = holdOpen(r, "f2");
  EXPECT_EQ(TransferReplaced::heldCount(), TransferReplaced::limit);
  EXPECT_NE(again.fd, held[2].fd);
  EXPECT_TRUE(closedSoon(held[2]));
  EXPECT_TRUE(stillHolds(again));

  // Let go of the rest, as their renames would.
  for (std::size_t i = 2; i < held.size(); ++i) TransferReplaced::replacing(r.fspath(), P("f" + std::to_string(i)));
  EXPECT_EQ(TransferReplaced::heldCount(), 0u);
  EXPECT_TRUE(closedSoon(again));
  for (std::size_t i = 3; i < held.size(); ++i) EXPECT_TRUE(closedSoon(held[i])) << i;
}

}  // namespace
