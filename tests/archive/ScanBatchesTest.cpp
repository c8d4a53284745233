// The scan's look-ahead lists subdirectories ahead of the scan and hands the files it
// finds to the workers in batches that span directories. Whatever the tree's shape
// (many small directories with the same names in each, more of them than a scan keeps
// open, a directory wider than any look-ahead window, files larger than a batch,
// ignored and immutable directories), the items and refreshed archives equal those of
// a scan with no worker, before and after edits. Ignored and trusted files are never
// read ahead, and the descriptors a scan holds stay bounded however wide the tree.
#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "fs/Os.h"
#include "paths/Pred.h"
#include "remote/Workers.h"
#include "startup/Globals.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;
using TestSupport::WorkerLimit;

class Shapes {
 public:
  explicit Shapes(unsigned seed) : rng_(seed), seed_(seed) {}

  void build(Replica& r) {
    // Package-like directories: the same two names in each, contents of their own.
    for (int d = 0; d < 70; ++d) {
      const std::string dir = "doc/p" + std::to_string(d);
      r.dir("doc");
      r.dir(dir);
      file(r, dir + "/copyright", pick(0, 300));
      file(r, dir + "/changelog", pick(0, 6000));
      if (pick(0, 4) == 0) {
        r.dir(dir + "/examples");
        file(r, dir + "/examples/a", pick(0, 100));
      }
      if (pick(0, 9) == 0) r.dir(dir + "/empty");
    }
    // Wider than any window, so that the look-ahead's slots are reused.
    r.dir("wide");
    for (int i = 0; i < 300; ++i) file(r, "wide/w" + std::to_string(i), pick(0, 3000));
    // Each larger than a batch holds.
    r.dir("wide/big");
    for (int i = 0; i < 2; ++i) file(r, "wide/big/b" + std::to_string(i), (1 << 20) + pick(0, 1000));
    r.dir("skip");
    for (int i = 0; i < 20; ++i) file(r, "skip/s" + std::to_string(i), 100);
    r.dir("imm");
    for (int i = 0; i < 10; ++i) file(r, "imm/m" + std::to_string(i), 100);
    r.link("doc/p3/link", "copyright");
  }

  // Edits since the archive was taken, on a random share of the files.
  void change(Replica& r, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      switch (pick(0, 9)) {
        case 0: file(r, f, pick(0, 4000), oldTime + 7); break;                   // new data
        case 1: r.setTime(f, oldTime + 9); break;                                 // touched only
        case 2: r.remove(f); break;                                                // deleted
        case 3: file(r, f + "x", pick(0, 500)); break;                           // a new neighbour
        case 4: r.remove(f), r.dir(f), file(r, f + "/inside", pick(0, 50)); break;  // became a directory
        default: break;
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Contents distinct per path and per seed, so that a digest given to the wrong file
  // shows in the items.
  void file(Replica& r, const std::string& p, int length, double mtime = oldTime) {
    std::string text = p + "@" + std::to_string(seed_) + "#" + std::to_string(pick(0, 1 << 30));
    text.resize(std::max<size_t>(text.size(), static_cast<size_t>(length)), static_cast<char>('a' + length % 26));
    r.file(p, text, mtime);
  }

  std::mt19937 rng_;
  unsigned seed_;
};

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class ScanBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Workers::processors() < 3) GTEST_SKIP() << "fewer than three processors: no two workers to hand over to";
    Update::resetTables();
    Pred::preference(Globals::ignore).set(Prefs::StringList{"Name skip"});
    Pred::preference(Update::immutable).set(Prefs::StringList{"Name imm"});
  }
  void TearDown() override {
    Pred::preference(Globals::ignore).set(Prefs::StringList{});
    Pred::preference(Update::immutable).set(Prefs::StringList{});
    Os::setBeforeFingerprintAttemptHook(nullptr);
    Update::resetTables();
  }
  TestSupport::PrefGuard<std::string> fast_{Update::fastcheck, "true"};
};

TEST_F(ScanBatches, ScansWithWorkersEqualTheScanWithoutOverGeneratedTrees) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Replica r;
    Shapes shapes(seed);
    shapes.build(r);
    const Scan alone = scanWithWorkers(1, Common::NoArchive{}, r);
    ASSERT_EQ(alone.handedOver, 0);
    for (int limit : {3, 16}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      Scan withWorkers = scanWithWorkers(limit, Common::NoArchive{}, r);
      EXPECT_EQ(withWorkers.item, alone.item);
      // Every file but the one that starts the look-ahead, below the ignored directory.
      EXPECT_GT(withWorkers.handedOver, 300);
    }

    const Archive archive = afterRun(alone.item, Common::NoArchive{});
    shapes.change(r, filesOf(archive));
    const Scan changedAlone = scanWithWorkers(1, archive, r);
    ASSERT_TRUE(changedAlone.refreshed) << "some files were only touched";
    for (int limit : {3, 16}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      Scan changed = scanWithWorkers(limit, archive, r);
      EXPECT_EQ(changed.item, changedAlone.item);
      EXPECT_EQ(changed.refreshed, changedAlone.refreshed);
      EXPECT_GT(changed.handedOver, 0);
    }
  }
}

TEST_F(ScanBatches, IgnoredAndTrustedFilesAreNeverReadAhead) {
  Replica r;
  for (int i = 0; i < 10; ++i) r.file("a" + std::to_string(i), "a" + std::to_string(i));
  for (const char* dir : {"imm", "skip"}) {
    r.dir(dir);
    for (int i = 0; i < 40; ++i) r.file(std::string(dir) + "/f" + std::to_string(i), std::to_string(i));
  }
  for (int i = 0; i < 10; ++i) r.file("z" + std::to_string(i), "z" + std::to_string(i));

  Scan first = scanWithWorkers(16, Common::NoArchive{}, r);
  // The immutable directory is new, so its files are read; the ignored one never is.
  EXPECT_GT(first.handedOver, 20);
  EXPECT_LT(first.handedOver, 60);

  // Times that the fast check would distrust, in a directory whose files are trusted.
  for (int i = 0; i < 40; ++i) r.setTime("imm/f" + std::to_string(i), oldTime + 50);
  const Archive archive = afterRun(first.item, Common::NoArchive{});
  Scan again = scanWithWorkers(16, archive, r);
  EXPECT_TRUE(isNoChange(again.item));
  EXPECT_EQ(again.handedOver, 0);
}

TEST_F(ScanBatches, DirectoriesListedAheadHoldBoundedDescriptors) {
  Replica r;
  for (int d = 0; d < 400; ++d) {
    r.dir("d" + std::to_string(d));
    r.file("d" + std::to_string(d) + "/f", std::to_string(d));
  }
  const int before = openDescriptors();
  int most = before;
  Os::setBeforeFingerprintAttemptHook([&] { most = std::max(most, openDescriptors()); });
  Scan withWorkers = scanWithWorkers(16, Common::NoArchive{}, r);
  Os::setBeforeFingerprintAttemptHook(nullptr);
  Scan alone = scanWithWorkers(1, Common::NoArchive{}, r);
  EXPECT_EQ(withWorkers.item, alone.item);
  EXPECT_GT(withWorkers.handedOver, 300);
  // Two descriptors per directory listed ahead (its own and the one lent to batches),
  // well under the 400 directories.
  EXPECT_LE(most - before, 200);
}

}  // namespace
