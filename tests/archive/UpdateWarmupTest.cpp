// The large files of a local replica digested while the connection starts: the scan
// uses such a digest only while the file is exactly as it was read, the walk reads
// nothing outside the replica or the paths the scan will walk, only files changed
// since this root's oldest archive, and a scan that starts mid-file stops the walk at
// once unless it needs that file.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/ReadAhead.h"
#include "remote/Workers.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;

constexpr size_t large = 2 << 20;

struct Found {
  Common::UpdateItem item;
  long used;  // notes the scan used in place of reading a file
};

class Warmup : public ::testing::Test {
 protected:
  void TearDown() override {
    Update::setWarmupBlockHook(nullptr);
    Update::forgetWarmup();
  }

  std::string contents(size_t n, unsigned seed) { return TestSupport::randomBytes(n, seed); }

  // A change stamped within the last tick of the clock is left to the scan: what the
  // tests write has to age past that first.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  void warmUp(const std::vector<Path::Path>& paths = {}) {
    settle();
    Update::startWarmup(r.root(), paths);
    Update::waitForWarmup();
  }

  Found scan(const Archive& archive, const std::vector<Path::Path>& paths = {Path::empty()}) {
    Update::setArchive(Update::thisRootName(r.root()), archive);
    const long before = Os::notedDigestsUsed();
    Common::UpdateItem item = Update::findLocal(r.root(), paths).at(0);
    return {std::move(item), Os::notedDigestsUsed() - before};
  }

  static Fingerprint::Fingerprint digestOf(const Common::UpdateItem& u) {
    return std::get<Common::DataUpdated>(asFile(u).data).fingerprint.data;
  }

  Replica r;
};

TEST_F(Warmup, TheScanTakesADigestReadWhileConnectingOnlyWhileTheFileIsExactlyAsItWasRead) {
  std::string first = contents(large, 1), during = contents(large, 2), before = contents(large, 3),
              touched = contents(large, 4);
  r.file("a", first);
  r.file("b", during);
  r.file("c", before);
  r.file("d", touched);
  r.file("e", contents(large, 5));
  warmUp();
  EXPECT_EQ(Update::warmupStats().digested, 5);

  // Each change keeps the length, the times and the inode: only the change time tells.
  before = contents(large, 6);
  r.file("c", before);
  r.chmod("d", 0600);
  r.remove("e");
  // b changes once its note is made, while the scan reads a.
  bool changed = false;
  Os::setBeforeFingerprintAttemptHook([&] {
    if (std::exchange(changed, true)) return;
    during = contents(large, 7);
    r.file("b", during);
  });
  struct Unhook {
    ~Unhook() { Os::setBeforeFingerprintAttemptHook(nullptr); }
  } unhook;
  Found f = scan(Common::NoArchive{});

  EXPECT_EQ(childNames(f.item), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(digestOf(child(f.item, "a")), Fingerprint::ofString(first));
  EXPECT_EQ(digestOf(child(f.item, "b")), Fingerprint::ofString(during));
  EXPECT_EQ(digestOf(child(f.item, "c")), Fingerprint::ofString(before));
  EXPECT_EQ(digestOf(child(f.item, "d")), Fingerprint::ofString(touched));
  // Files changed before the scan started are not even noted; of the two noted, the
  // scan used the one still as it was read.
  EXPECT_EQ(Update::warmupStats().noted, 2);
  EXPECT_EQ(f.used, 1);
  EXPECT_EQ(Update::warmupStats().used, 1);
}

TEST_F(Warmup, WhatTheScanDidNotUseIsForgottenWhenItEnds) {
  r.dir("d");
  r.dir("e");
  r.file("d/x", contents(large, 1));
  r.file("e/y", contents(large, 2));
  warmUp();
  Found f = scan(Common::NoArchive{}, {path("d")});
  EXPECT_EQ(Update::warmupStats().noted, 2);
  EXPECT_EQ(f.used, 1);
  EXPECT_FALSE(Os::hasNotedDigest(r.root(), path("e/y"), Fileinfo::query(false, r.root(), path("e/y"))));
}

// What the walk reads, by what was read in all: each file has a length of its own.
TEST_F(Warmup, TheWalkReadsOnlyLargeRegularFilesInsideTheReplicaAndThePathsTheScanWalks) {
  TestSupport::TempDir outside;
  TestSupport::writeFile(outside / "far", contents(3 << 20, 9));
  r.dir("d");
  r.dir("d/deep");
  r.dir("e");
  r.file("top", contents(large + 1, 1));
  r.file("d/x", contents(large + 2, 2));
  r.file("d/deep/z", contents(large + 4, 3));
  r.file("e/y", contents(large + 8, 4));
  r.file("e/small", contents((1 << 20) - 1, 5));
  r.file(".#e.duplia.tmp", contents(large + 16, 6));
  r.link("tofile", outside / "far");
  r.link("todir", outside.path());
  const long long top = large + 1, x = large + 2, z = large + 4, y = large + 8;

  struct Case {
    std::vector<std::string> paths;
    long long read;
    long digested;
  };
  const std::vector<Case> cases = {
      {{}, top + x + z + y, 4},
      {{"d"}, x + z, 2},
      {{"d/*"}, x + z, 2},
      {{"d/deep/z", "e"}, z + y, 2},
      {{"d", "d/deep"}, x + z, 2},
      {{"e/small"}, 0, 0},
      {{"todir"}, 0, 0},
      {{"todir/far"}, 0, 0},
      {{"tofile"}, 0, 0},
      {{"nothere", "d/x"}, x, 1},
  };
  for (const Case& c : cases) {
    std::vector<Path::Path> paths;
    std::string shown;
    for (const std::string& p : c.paths) {
      paths.push_back(path(p));
      shown += p + " ";
    }
    SCOPED_TRACE("paths: " + shown);
    Update::forgetWarmup();
    warmUp(paths);
    EXPECT_EQ(Update::warmupStats().bytes, c.read);
    EXPECT_EQ(Update::warmupStats().digested, c.digested);
  }
}

// Archives of this root, and of another, in the program directory, with the
// modification times given (relative to now).
class ArchiveFiles {
 public:
  void add(const std::string& root, double age) {
    std::string file = TestSupport::testProgramDir() + "/ar" + std::to_string(files_.size()) + "warmuptest";
    TestSupport::writeFile(file, Update::formatHeader() + "\nArchive for root " + root +
                                     " synchronizing roots x, y\nWritten at now\n");
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + file);
    files_.push_back(file);
  }
  ~ArchiveFiles() {
    for (const std::string& f : files_) ::unlink(f.c_str());
  }

 private:
  std::vector<std::string> files_;
};

TEST_F(Warmup, OnlyFilesChangedSinceTheOldestArchiveOfThisRootAreRead) {
  r.file("f", contents(large, 1));  // changed now, modified long ago
  const std::string self = Update::thisRootName(r.root());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> archives;  // root, age in seconds
    long digested;
  };
  const std::vector<Case> cases = {
      {"no archive: a first run", {}, 1},
      {"an archive written after the change", {{self, -3600}}, 0},
      {"an archive older than the change", {{self, 3600}}, 1},
      {"the oldest of two archives of this root counts", {{self, -3600}, {self, 3600}}, 1},
      {"another root's archive does not", {{self, -3600}, {self + "/elsewhere", 3600}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveFiles files;
    for (const auto& [root, age] : c.archives) files.add(root, age);
    Update::forgetWarmup();
    warmUp();
    EXPECT_EQ(Update::warmupStats().digested, c.digested);
  }
}

// The hook holds the walk after the first block of the file until the scan has told it
// how to end, so the scan always starts mid-file.
class Held {
 public:
  Held() {
    Update::setWarmupBlockHook([this](long blocks) {
      if (blocks != 1) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reached_ = true;
      }
      reachedChanged_.notify_all();
      while (!Update::warmupStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  void waitUntilReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    reachedChanged_.wait(lock, [this] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reachedChanged_;
  bool reached_ = false;
};

TEST_F(Warmup, AScanStartingMidFileFinishesItOnlyWhenItNeedsItsDigest) {
  const std::string data = contents(4 << 20, 1);
  r.file("f", data);
  // The archive a run that saw this file would leave: the scan trusts it as it is.
  const Archive seen = afterRun(scan(Common::NoArchive{}).item, Common::NoArchive{});
  struct Case {
    const char* what;
    Archive archive;
    long long read;
    long used;
  };
  const std::vector<Case> cases = {
      {"a new file: finished and used", Common::NoArchive{}, static_cast<long long>(data.size()), 1},
      {"a file the archive vouches for: dropped after its first piece", seen,
       static_cast<long long>(ReadAhead::pieceSize), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update::forgetWarmup();
    Held held;
    settle();
    Update::startWarmup(r.root(), {});
    held.waitUntilReached();
    Found f = scan(c.archive);
    EXPECT_EQ(Update::warmupStats().bytes, c.read);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(Update::warmupStats().digested, c.used);
    Update::setWarmupBlockHook(nullptr);
  }
}

// Once the scan digests a file on its own thread it looks ahead and hands the files
// after it to the workers: a file already noted must not be among them.
TEST_F(Warmup, AScanLookingAheadLeavesANotedFileToItsNote) {
  if (Workers::processors() < 3) GTEST_SKIP() << "fewer than three processors: no two workers to hand over to";
  for (int i = 0; i < 40; ++i)
    r.file("a" + std::to_string(100 + i), contents(static_cast<size_t>(Workers::worthHandingOver) + 100, i));
  const std::string big = contents(large, 99);
  r.file("b", big);
  warmUp();
  ASSERT_EQ(Update::warmupStats().digested, 1);
  TestSupport::WorkerLimit workers(3);
  const long handedBefore = Update::handedOverCount();
  Found f = scan(Common::NoArchive{});
  ASSERT_GT(Update::handedOverCount() - handedBefore, 0) << "the scan did not look ahead";
  EXPECT_EQ(f.used, 1);
  EXPECT_EQ(digestOf(child(f.item, "b")), Fingerprint::ofString(big));
}

TEST_F(Warmup, StartsOnlyOnceAndNotWhenThePreferenceSaysNot) {
  r.file("f", contents(large, 1));
  {
    TestSupport::PrefGuard<bool> off(Update::digestwhileconnecting, false);
    warmUp();
    EXPECT_FALSE(Update::warmupStats().started);
  }
  warmUp();
  EXPECT_EQ(Update::warmupStats().digested, 1);
  scan(Common::NoArchive{});
  r.file("g", contents(large, 2));
  warmUp();
  EXPECT_EQ(Update::warmupStats().digested, 1) << "a second warm-up in the same process";
}

}  // namespace
