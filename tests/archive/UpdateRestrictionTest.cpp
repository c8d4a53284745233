// The archive records update detection makes while walking restriction paths, and what
// of them is written: both hosts must write the same archive whatever their disks show.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Props.h"
#include "UpdateTestSupport.h"

namespace {

using namespace ArchiveValues;
using Common::Archive;
using Common::NoArchive;
using UpdateTest::Replica;

std::vector<Path::Path> paths(const std::vector<std::string>& texts) {
  std::vector<Path::Path> out;
  for (const std::string& t : texts) out.push_back(Path::fromString(t));
  return out;
}

class UpdateRestriction : public ::testing::Test {
 protected:
  UpdateRestriction() : names(Update::rootsName, std::string("//h//a, //h//b")) {}
  ~UpdateRestriction() override {
    for (const std::string& r : scanned) Update::forgetInventedDirectories(r);
    Update::resetTables();
  }
  static std::string root(const Replica& r) { return Update::thisRootName(r.root()); }
  // Scans r from `start` along the paths and gives the archive as the commit would write it.
  Archive written(const Replica& r, const Archive& start, const std::vector<Path::Path>& ps) {
    scanned.push_back(root(r));
    Update::setArchive(root(r), start);
    Update::findLocal(r.root(), ps);
    Archive scanned = Update::getArchive(root(r));
    return Update::pruneWalkedPaths(root(r), scanned).value_or(scanned);
  }

  TestSupport::PrefGuard<std::string> names;
  std::vector<std::string> scanned;  // roots whose inventions the test leaves behind
};

// Each case: the archive both hosts start from, what each disk holds, the restriction
// paths, and the archive both must write (the start: a path that could not be walked
// on both sides, and was not propagated, leaves no trace).
struct Case {
  const char* name;
  Archive start;
  std::function<void(Replica&)> diskA, diskB;
  std::vector<std::string> paths;
};

TEST_F(UpdateRestriction, BothHostsWriteTheArchiveTheyStartedFrom) {
  const std::vector<Case> cases = {
      {"directory on one side only", NoArchive{},
       [](Replica& r) {
         r.dir("d");
         r.file("d/f", "f");
         r.file("z", "z");
       },
       [](Replica&) {}, {"d/f", "z"}},
      {"walks stop at different depths", NoArchive{},
       [](Replica& r) {
         r.dir("d");
         r.dir("d/e");
         r.file("d/e/f", "f");
       },
       [](Replica& r) {
         r.dir("d");
         r.file("d/e", "e");
       },
       {"d/e/f"}},
      {"archived file now a directory on one side", dir({{"d", file(1, 'd')}}),
       [](Replica& r) {
         r.dir("d");
         r.file("d/f", "f");
       },
       [](Replica& r) { r.file("d", "d"); }, {"d/f"}},
      {"archived directory now a file on one side", dir({{"d", dir({{"g", file(1, 'g')}})}}),
       [](Replica& r) { r.dir("d"); }, [](Replica& r) { r.file("d", "d"); }, {"d/f"}},
      {"archived directory holding nothing stays", dir({{"e", dir({})}}), [](Replica& r) { r.dir("e"); },
       [](Replica&) {}, {"e/x", "nowhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replica left, right;
    c.diskA(left);
    c.diskB(right);
    Archive fromA = written(left, c.start, paths(c.paths));
    Archive fromB = written(right, c.start, paths(c.paths));
    EXPECT_EQ(fromA, c.start);
    EXPECT_EQ(fromB, c.start);
    EXPECT_EQ(Common::checksum(fromA), Common::checksum(fromB));
  }
}

// During the run the walk's records stay (propagation spells paths with them); what
// propagation then records inside invented directories is written with them.
TEST_F(UpdateRestriction, WhatPropagationRecordsUnderInventedDirectoriesIsWritten) {
  Replica a;
  a.dir("x");
  a.dir("x/y");
  a.file("x/y/f", "f");
  scanned.push_back(root(a));
  Update::setArchive(root(a), NoArchive{});
  Update::findLocal(a.root(), paths({"x/y/f", "x/other"}));
  Archive walked = Update::getArchive(root(a));
  ASSERT_TRUE(std::holds_alternative<Common::ArchiveDir>(
      Update::translatePathInArchive(walked, Path::fromString("x/y")).second));

  auto [recorded, spelled] =
      Update::updatePathInArchive(walked, a.root(), Path::empty(), Path::fromString("x/y/f"),
                                  [](const Archive&, const Path::Path&) { return file(1, 'f'); });
  std::optional<Archive> pruned = Update::pruneWalkedPaths(root(a), recorded);
  ASSERT_TRUE(pruned.has_value()) << "x/other was recorded as an empty entry";
  auto invented = [](std::vector<std::pair<std::string, Archive>> kids) {
    Common::ArchiveDir d{Props::dummy, {}};
    for (auto& [n, k] : kids) d.children.set(nm(n), std::move(k));
    return Archive(std::move(d));
  };
  EXPECT_EQ(*pruned, invented({{"x", invented({{"y", invented({{"f", file(1, 'f')}})}})}}));
  // The noted paths are forgotten: pruning again finds nothing to do.
  EXPECT_FALSE(Update::pruneWalkedPaths(root(a), *pruned).has_value());
}

}  // namespace
