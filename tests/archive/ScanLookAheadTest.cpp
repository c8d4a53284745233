// A scan with worker threads looks ahead only while it finds files to digest on them:
// the items and refreshed archives equal those of a scan with no worker, along runs
// of large and small files, in a directory and across its subdirectories; a first scan
// hands its files over, a scan that finds nothing changed hands over nothing.
#include <functional>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "remote/Workers.h"
#include "support/TestSupport.h"
#include "UpdateTestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using namespace UpdateTest;
using Common::Archive;

using TestSupport::WorkerLimit;

// Larger than a hand-over's cost, and distinct per name and generation.
std::string big(const std::string& name, int generation) {
  return std::string(static_cast<size_t>(Workers::worthHandingOver) + 100, static_cast<char>('a' + generation)) +
         name;
}

// Runs of small files between runs of large ones, with subdirectories in the middle
// of a run.
// Each generation has contents and times of its own.
void build(Replica& r, int generation) {
  auto run = [&](const std::string& dir, const std::string& prefix, int count, bool large) {
    for (int i = 0; i < count; ++i) {
      std::string n = dir + prefix + std::to_string(100 + i);
      r.file(n, large ? big(n, generation) : n + std::to_string(generation), oldTime + 10 * generation);
    }
  };
  run("", "a", 40, false);
  run("", "b", 6, true);
  r.dir("c");
  run("c/", "s", 30, false);
  run("c/", "t", 3, true);
  r.dir("c/d");
  run("c/d/", "u", 3, true);
  run("", "e", 50, false);
  run("", "f", 2, true);
  if (generation == 0) r.link("g", "a100");
  run("", "h", 30, false);
}

TEST(ScanLookAhead, ScansWithWorkersEqualTheScanWithoutAsTheLookAheadStartsAndStops) {
  if (Workers::processors() < 3) GTEST_SKIP() << "fewer than three processors: no two workers to hand over to";
  TestSupport::PrefGuard<std::string> fast(Update::fastcheck, "true");
  Replica r;
  build(r, 0);

  Scan alone = scanWithWorkers(1, Common::NoArchive{}, r);
  Scan withWorkers = scanWithWorkers(3, Common::NoArchive{}, r);
  EXPECT_EQ(withWorkers.item, alone.item);
  EXPECT_EQ(alone.handedOver, 0);
  // All of its 164 files but the first, whose digest starts the look-ahead.
  EXPECT_GE(withWorkers.handedOver, 160);

  const Archive archive = afterRun(alone.item, Common::NoArchive{});
  Scan unchanged = scanWithWorkers(3, archive, r);
  EXPECT_TRUE(isNoChange(unchanged.item));
  EXPECT_EQ(unchanged.handedOver, 0);

  // New contents and times everywhere, except a few files that only were touched (their
  // archive entries are refreshed), and a few new names.
  build(r, 1);
  for (std::string n : {"a100", "b100", "b103", "c/t101", "c/d/u102", "f100"})
    r.file(n, n.find('/') == std::string::npos && n[0] == 'a' ? n + "0" : big(n, 0), oldTime + 60);
  for (std::string n : {"a139x", "c/s129x", "e149x"}) r.file(n, big(n, 1));
  Scan changedAlone = scanWithWorkers(1, archive, r);
  Scan changedWithWorkers = scanWithWorkers(3, archive, r);
  EXPECT_EQ(changedWithWorkers.item, changedAlone.item);
  EXPECT_EQ(changedWithWorkers.refreshed, changedAlone.refreshed);
  EXPECT_TRUE(changedAlone.refreshed);
  EXPECT_GE(changedWithWorkers.handedOver, 8);
  EXPECT_NO_THROW(asFile(child(changedAlone.item, "e149x")));
}

}  // namespace
