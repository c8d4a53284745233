// The road of a run without the interface: two real replicas scanned in this process,
// their updates reconciled, equal paths recorded in and committed to both archives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/Update.h"
#include "archive/UpdateTestSupport.h"
#include "fs/Os.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "startup/Globals.h"
#include "support/TestSupport.h"

namespace {

// Gives each item one line and keeps the order, so comparing the lists also checks the sorting. An
// item that cannot be synchronized shows its message in place of kinds and direction.
std::vector<std::string> describeItems(const std::vector<Common::ReconItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    std::string text = Path::toString(i.path) + ": ";
    if (const auto* c = std::get_if<Common::CannotSync>(&i.replicas)) {
      out.push_back(text + c->message);
      continue;
    }
    const auto& d = std::get<Common::Differ>(i.replicas);
    out.push_back(text + Fileinfo::kindToString(d.left.kind) + " " + Fileinfo::kindToString(d.right.kind) + " " +
                  Common::directionToString(d.direction.get()));
  }
  return out;
}

class ReconRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::createProgramDir();
    Util::setOsType(Util::OsType::Unix);
    Update::resetTables();
    Globals::setInstalledRoots({{Common::Local{}, one.root()}, {Common::Local{}, two.root()}});
    Update::setRootsName();
  }
  void TearDown() override {
    // The unlock has to be finished, not just started, before the loop below deletes the lock
    // files. The results of unlink are ignored, because a test need not have created every kind of
    // file.
    Lwt_unix::run_until_resolved(Update::unlockArchives());
    for (const UpdateTest::Replica* r : {&one, &two})
      for (auto k : {Update::ArchiveKind::MainFile, Update::ArchiveKind::NewFile, Update::ArchiveKind::ScratchFile,
                     Update::ArchiveKind::LockFile})
        unlink(Update::archivePath(r->root(), k).str().c_str());
    Update::resetTables();
  }
  // Looks at the disk rather than at tables in memory, so it shows that a commit really wrote the
  // main archive.
  bool hasArchive(const UpdateTest::Replica& r) {
    return access(Update::archivePath(r.root(), Update::ArchiveKind::MainFile).str().c_str(), F_OK) == 0;
  }
  // Both calls get the same path list, because each update pair belongs to the path at its
  // position. The empty path stands for the whole replica.
  Recon::Result scanAndReconcile() {
    std::vector<Recon::UpdatePair> updates = Update::findUpdates({Path::empty()});
    return Recon::reconcileAll({Path::empty()}, updates);
  }
  UpdateTest::Replica one, two;
};

TEST_F(ReconRoad, ScannedReplicasBecomeOrderedItemsAndEqualPathsAreCommittedAtOnce) {
  one.file("same", "identical bytes");
  two.file("same", "identical bytes");
  one.file("clash", "mine");
  two.file("clash", "yours");
  one.file("mine", "m");
  two.dir("theirs");
  two.file("theirs/t", "t");

  Recon::Result first = scanAndReconcile();
  // "same" has no item because both sides agree on it, and "theirs/t" has none because a new
  // directory travels as one item.
  const std::vector<std::string> expected = {"clash: file file conflict", "mine: file nonexistent replica1 to replica2",
                                             "theirs: nonexistent dir replica2 to replica1"};
  EXPECT_EQ(describeItems(first.items), expected);
  EXPECT_TRUE(first.thereAreEqualUpdates);
  EXPECT_TRUE(hasArchive(one));
  EXPECT_TRUE(hasArchive(two));

  // The identical file is now recorded on both sides, so it no longer shows as a change.
  Recon::Result second = scanAndReconcile();
  // The three other paths were never agreed on, so the second scan must report them exactly as
  // before.
  EXPECT_EQ(describeItems(second.items), expected);
  EXPECT_FALSE(second.thereAreEqualUpdates);
}

}  // namespace
