// What start-up refuses before it touches a replica (a log file that cannot be
// written, roots that overlap, a lone root), and how the warnings of an interrupted
// earlier run read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

// Nothing of a refused run reaches the replicas, the archives or the log.
void expectUntouched(const Replicas& r) {
  EXPECT_FALSE(fs::exists(r.b + "/f"));
  EXPECT_EQ(r.archives(), 0);
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  EXPECT_FALSE(contains(r.log(), "[BGN]"));
}

TEST(StartupChecks, AnUnusableLogFileStopsTheRunBeforeTheReplicasOnce) {
  Replicas r;
  r.write(r.a + "/f", "pending");
  RunResult res = r.sync({"-batch", "-logfile", r.dir / "missing/x.log"});
  EXPECT_EQ(res.exitCode, 3) << res.out << res.err;
  std::string message = "Fatal error: Error in opening the log file:\nNo such file or directory [open(" +
                        (r.dir / "missing/x.log") +
                        ")]\nGive logfile the name of a file that can be written, or set log to false.\n";
  EXPECT_EQ(countOf(res.err, message), 1) << res.err;
  EXPECT_FALSE(contains(res.err, "Contacting server")) << res.err;
  EXPECT_FALSE(contains(res.err, "Looking for changes")) << res.err;
  expectUntouched(r);

  // With the log off, the file is never needed.
  res = r.sync({"-batch", "-log=false", "-logfile", r.dir / "missing/x.log"});
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "pending");
}

// Copies the archives of a synchronized pair to the names of new archives, as a run
// stopped between writing and installing them leaves them.
void leaveNewArchives(const Replicas& r, size_t howMany) {
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(r.prog))
    if (e.path().filename().string().rfind("ar", 0) == 0) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 2u);
  for (size_t i = 0; i < howMany; ++i)
    fs::copy_file(archives[i], archives[i].parent_path() / ("tm" + archives[i].filename().string().substr(2)));
}

TEST(StartupChecks, CrashRecoveryWarningsSayWarningOnce) {
  struct Case {
    size_t newArchives;
    std::string warning;
  };
  const Case cases[] = {
      {2, "Warning: Duplia may have terminated abnormally last time.\nA new archive exists on all hosts: I'll use "
          "them.\n"},
      {1, "Warning: Duplia may have terminated abnormally last time.\nA new archive exists on some hosts only; it "
          "will be ignored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newArchives);
    Replicas r;
    r.write(r.a + "/f", "v1");
    ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
    leaveNewArchives(r, c.newArchives);
    r.write(r.a + "/f", "v2");
    RunResult res = r.sync({"-batch"});
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, c.warning)) << res.out;
    EXPECT_FALSE(contains(res.out + res.err, "Warning: Warning:")) << res.out << res.err;
    EXPECT_EQ(r.filesStartingWith("tm"), 0);
    EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "v2");
  }
}

}  // namespace
