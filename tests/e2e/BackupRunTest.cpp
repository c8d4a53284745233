// Runs of the real binary that keep backups.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/SyncSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace SyncSupport;
namespace fs = std::filesystem;

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Local backups live inside the replica, and a later run must not carry them to the
// other side.
TEST(BackupRun, LocalBackupsAreKeptAndNeverSynchronized) {
  Replicas r;
  r.write(r.a + "/d/f", "one");
  ASSERT_EQ(r.sync({"-batch", "-backup", "Name *", "-backuplocation", "local"}).exitCode, 0);
  r.write(r.a + "/d/f", "two");
  auto run = r.sync({"-batch", "-backup", "Name *", "-backuplocation", "local"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/d/f"), "two");
  EXPECT_EQ(TestSupport::readFile(r.b + "/d/.bak.001.f"), "one");
  run = r.sync({"-batch", "-backup", "Name *", "-backuplocation", "local"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(exists(r.a + "/d/.bak.001.f"));
}

// The central directory is prepared at start-up; deletions land there.
TEST(BackupRun, CentralBackupsGoToTheBackupDirectory) {
  Replicas r;
  r.write(r.a + "/x", "kept");
  r.write(r.a + "/stays", "");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  fs::remove(r.a + "/x");
  auto run = r.sync({"-batch", "-backup", "Name *", "-backupdir", r.dir / "central"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(exists(r.b + "/x"));
  EXPECT_EQ(TestSupport::readFile(r.dir / "central/.bak.001.x"), "kept");
}

TEST(BackupRun, ConfigurationErrorsStopBeforeAnythingChanges) {
  Replicas r;
  r.write(r.a + "/x", "new");
  auto run = r.sync({"-batch", "-backup", "Name *", "-backupprefix", "bak", "-backuplocation", "local"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out + run.err, "Either backupprefix or backupsuffix must contain $VERSION"))
      << run.out << run.err;
  EXPECT_FALSE(exists(r.b + "/x"));
}

}  // namespace
