// Runs restricted with -path: runs that commit whatever the replicas hold on the way to
// a path, each item propagated once, and clear refusals of values that name nothing
// inside the replicas.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;
using TestSupport::RunResult;

struct Restricted {
  std::string name;
  // The state synchronized first (none: the replicas start fresh).
  std::function<void(const Replicas&)> before;
  // What differs between the replicas on the way to the paths.
  std::function<void(const Replicas&)> change;
  std::vector<std::string> paths;
};

const std::vector<Restricted> restricted = {
    {"DirectoryInOneReplicaOnly", nullptr,
     [](const Replicas& r) { r.write(r.a + "/d/f", "f"); }, {"d/f"}},
    {"WalksStopAtDifferentDepths", nullptr,
     [](const Replicas& r) {
       r.write(r.a + "/d/e/f", "f");
       r.write(r.b + "/d/e", "e");
     },
     {"d/e/f"}},
    {"SynchronizedFileNowADirectoryInOneReplica", [](const Replicas& r) { r.write(r.a + "/d", "old"); },
     [](const Replicas& r) {
       fs::remove(r.a + "/d");
       r.write(r.a + "/d/f", "f");
     },
     {"d/f"}},
    {"SynchronizedDirectoryNowAFileInOneReplica", [](const Replicas& r) { r.write(r.a + "/d/g/x", "x"); },
     [](const Replicas& r) {
       fs::remove_all(r.b + "/d");
       r.write(r.b + "/d", "file");
     },
     {"d/f", "d/g/x"}},
};

class SyncRestricted : public ::testing::TestWithParam<Restricted> {};

// Restricted runs commit, again and again, and leave no trace that would change what a
// later whole run does: it ends as it ends on a pair that never had a restricted run.
TEST_P(SyncRestricted, CommitsAndLeavesWholeRunsAlone) {
  const Restricted& c = GetParam();
  Replicas r, control;
  for (const Replicas* p : {&r, &control}) {
    if (c.before) {
      c.before(*p);
      RunResult first = p->sync({"-batch"});
      ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    }
    c.change(*p);
    // Something to propagate, so that the restricted runs commit.
    p->write(p->a + "/z", "z");
  }
  std::vector<std::string> options = {"-batch", "-path", "z"};
  for (const std::string& p : c.paths) options.insert(options.end(), {"-path", p});
  for (int run = 0; run < 2; ++run) {
    RunResult res = r.sync(options);
    EXPECT_NE(res.exitCode, 3) << "run " << run << "\n" << res.out << res.err;
    EXPECT_FALSE(contains(res.err, "not identical")) << res.err;
    EXPECT_FALSE(contains(res.err, "Fatal error")) << res.err;
  }
  RunResult whole = r.sync({"-batch"});
  RunResult expected = control.sync({"-batch"});
  EXPECT_EQ(whole.exitCode, expected.exitCode) << whole.out << whole.err << "\nexpected:\n" << expected.out;
  EXPECT_EQ(describe(treeOf(r.a)), describe(treeOf(control.a)));
  EXPECT_EQ(describe(treeOf(r.b)), describe(treeOf(control.b)));
  RunResult again = r.sync({"-batch"});
  EXPECT_NE(again.exitCode, 3) << again.out << again.err;
}

void PrintTo(const Restricted& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Sync, SyncRestricted, ::testing::ValuesIn(restricted),
                         [](const ::testing::TestParamInfo<Restricted>& info) { return info.param.name; });

// Repeated and nested paths are one item each, propagated once.
TEST(SyncPaths, OverlappingPathsPropagateEachItemOnce) {
  struct Case {
    std::vector<std::string> paths;
    int items;
    std::vector<std::string> inB;  // what b holds afterwards
    std::vector<std::string> options = {};
  };
  const std::vector<Case> cases = {
      {{"f", "f"}, 1, {"f"}},
      {{"d", "d/g"}, 1, {"d", "d/g", "d/g/x"}},
      {{"d/g/x", "f", "d"}, 2, {"d", "d/g", "d/g/x", "f"}},
      {{"f", "d", "F", "D/G"}, 2, {"d", "d/g", "d/g/x", "f"}, {"-ignorecase", "true"}},
      {{"*", "d/g"}, 2, {"d", "d/g", "d/g/x", "f"}},
  };
  for (const Case& c : cases) {
    Replicas r;
    r.write(r.a + "/f", "f");
    r.write(r.a + "/d/g/x", "x");
    std::vector<std::string> options = c.options;
    options.push_back("-batch");
    for (const std::string& p : c.paths) options.insert(options.end(), {"-path", p});
    RunResult res = r.sync(options);
    SCOPED_TRACE(res.out + res.err);
    EXPECT_EQ(res.exitCode, 0);
    std::string summary = "Synchronization complete  (" + std::to_string(c.items) +
                          (c.items == 1 ? " item" : " items") + " transferred, 0 skipped, 0 failures)";
    EXPECT_TRUE(contains(r.log(), summary)) << r.log();
    EXPECT_EQ(countOf(r.log(), "[BGN] Copying "), c.items) << r.log();
    std::vector<std::string> inB;
    for (const auto& [path, what] : treeOf(r.b)) inB.push_back(path);
    EXPECT_EQ(inB, c.inB);
  }
}

// A path value that names nothing inside the replicas ends the run before anything is
// touched, saying which value of which option and why.
TEST(SyncPaths, ValuesOutsideTheReplicasAreRefusedSayingWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "Cannot synchronize -path .: \".\" is the root itself: without any -path option the whole replicas "
            "are synchronized\n"},
      {"../x", "Cannot synchronize -path ../x: \"..\" would lead outside the replicas; give a path relative to "
               "the roots, such as dir/file\n"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    Replicas r;
    r.write(r.a + "/f", "f");
    RunResult res = r.sync({"-batch", "-path", value});
    EXPECT_EQ(res.exitCode, 3);
    EXPECT_TRUE(contains(res.err, message)) << res.err;
    EXPECT_FALSE(contains(res.err, "Uncaught exception")) << res.err;
    EXPECT_EQ(r.archives(), 0);
    EXPECT_FALSE(fs::exists(r.b + "/f"));

    // In a profile, the file and line come first.
    r.write(r.prog + "/p.prf", "root = " + r.a + "\nroot = " + r.b + "\npath = " + value + "\n");
    RunResult fromProfile = r.run({"p", "-batch"});
    EXPECT_EQ(fromProfile.exitCode, 3);
    EXPECT_TRUE(contains(fromProfile.err, "Fatal error: File \"p\", line 3: " + message)) << fromProfile.err;
  }
}

}  // namespace
