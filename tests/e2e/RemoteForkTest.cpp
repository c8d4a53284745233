// Resource forks between hosts through a real ssh server: with "rsrc" on, a file's
// fork lives in its AppleDouble companion "._" + name on each host and travels with
// the file, in either direction, when it changes alone, and when it goes away; and
// merges of files with forks, on one host and across two.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/RemoteSupport.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;
using SyncSupport::treeOf;
namespace fs = std::filesystem;

class RemoteForks : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd = std::make_unique<RemoteSupport::Sshd>(h.dir.path());
    if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
  }
  TestSupport::RunResult sync(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {h.a,          "ssh://127.0.0.1/" + h.b, "-batch", "-rsrc", "true", "-sshargs",
                                     sshd->sshargs, "-servercmd",             h.serverCommand()};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  }
  // A companion as this program writes it (mode 0600), so that both trees compare equal.
  void writeFork(const std::string& file, const std::string& fork, const std::string& finderRecord = std::string(32, '\0')) const {
    fs::path f(file);
    std::string companion = (f.parent_path() / ("._" + f.filename().string())).string();
    h.write(companion, TestSupport::appleDoubleWithFork(fork, finderRecord));
    ::chmod(companion.c_str(), 0600);
  }
  void expectSameTrees(const std::string& step) const {
    EXPECT_EQ(treeOf(h.a), treeOf(h.b)) << step << "\n" << SyncSupport::describe(treeOf(h.b));
  }

  Hosts h;
  std::unique_ptr<RemoteSupport::Sshd> sshd;
};

TEST_F(RemoteForks, AForkTravelsBothWaysChangesAloneAndGoesAway) {
  // A Finder record with a type and creator, which travels with the properties.
  std::string typed(32, '\0');
  typed.replace(0, 8, "TEXTttxt");
  const std::string fork = TestSupport::randomBytes(5000, 11), serverFork = TestSupport::randomBytes(900, 12);
  h.write(h.a + "/f", "the data of f\n");
  writeFork(h.a + "/f", fork, typed);
  h.write(h.b + "/dir/g", TestSupport::randomBytes(3000, 13));
  writeFork(h.b + "/dir/g", serverFork);
  auto r = sync();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectSameTrees("first run");
  ASSERT_TRUE(fs::exists(h.b + "/._f"));
  ASSERT_TRUE(fs::exists(h.a + "/dir/._g"));

  // Only the fork changes, in one byte (a difference transfer of the fork); then on the
  // server's side, in length.
  std::string changed = fork;
  changed[2500] ^= 1;
  writeFork(h.a + "/f", changed, typed);
  r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Updating file f")) << r.err;
  expectSameTrees("the fork changed on the client");
  writeFork(h.b + "/dir/g", serverFork + "longer");
  r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  expectSameTrees("the fork changed on the server");

  // A fork that goes away takes its companion with it on the other host; the file and
  // the other fork stay.
  fs::remove(h.a + "/._f");
  r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(h.b + "/._f"));
  EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "the data of f\n");
  fs::remove(h.b + "/dir/._g");
  r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(h.a + "/dir/._g"));
  expectSameTrees("both forks removed");

  r = sync();
  EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
}

}  // namespace

namespace {

// The merge program works on the data; the forks come with the working copies from
// each host and go back with the result. A program that edits CURRENT2 in place keeps
// the fork that copy carries, on both hosts.
TEST_F(RemoteForks, AMergeAcrossHostsKeepsTheForkOfTheFileItEdits) {
  const std::string fork = TestSupport::randomBytes(2000, 21);
  const std::vector<std::string> merge = {"-mergebatch", "Name f.txt -> cat CURRENT1 >> CURRENT2"};
  h.write(h.a + "/f.txt", "1\n");
  writeFork(h.a + "/f.txt", fork);
  auto r = sync(merge);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  h.write(h.a + "/f.txt", "A\n");
  h.write(h.b + "/f.txt", "B\n");
  r = sync(merge);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Merging f.txt")) << r.err;
  EXPECT_EQ(TestSupport::readFile(h.a + "/f.txt"), "B\nA\n");
  expectSameTrees("merged");
  EXPECT_TRUE(TestSupport::readFile(h.b + "/._f.txt") == TestSupport::appleDoubleWithFork(fork));
  for (const auto& [path, what] : treeOf(h.a)) EXPECT_FALSE(contains(path, ".dupliamerge")) << path;
  r = sync(merge);
  EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
}

}  // namespace

namespace {

enum class Where { BothHere, ReplicaTwoOverSsh };

// A merge program that writes its result as a new file (NEW, NEW1, NEW2) writes only
// the data; the merged file keeps the fork of the working copies it replaces, on both
// hosts. Every case is a file of its own in one tree, merged in one run.
class MergedForks : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    if (GetParam() == Where::BothHere) return;
    sshd = std::make_unique<RemoteSupport::Sshd>(h.dir.path());
    if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
  }
  TestSupport::RunResult sync(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {h.a, h.b, "-batch", "-rsrc", "true"};
    if (GetParam() == Where::ReplicaTwoOverSsh)
      args = {h.a,          "ssh://127.0.0.1/" + h.b, "-batch", "-rsrc", "true", "-sshargs",
              sshd->sshargs, "-servercmd",             h.serverCommand()};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  }
  // Companions by name, as this program writes them (mode 0600); "none" is no companion.
  void setCompanion(const std::string& file, const std::string& name) const {
    std::string companion = companionPath(file);
    if (name == "none") {
      fs::remove(companion);
      return;
    }
    h.write(companion, companions.at(name));
    ::chmod(companion.c_str(), 0600);
  }
  // The name of the companion the file has: "none", or "other" for one not in the table.
  std::string companionOf(const std::string& file) const {
    std::string companion = companionPath(file);
    if (!fs::exists(companion)) return "none";
    std::string held = TestSupport::readFile(companion);
    for (const auto& [name, bytes] : companions)
      if (held == bytes) return name;
    return "other";
  }
  static std::string companionPath(const std::string& file) {
    fs::path f(file);
    return (f.parent_path() / ("._" + f.filename().string())).string();
  }

  RemoteSupport::Hosts h;
  std::unique_ptr<RemoteSupport::Sshd> sshd;
  const std::map<std::string, std::string> companions = [] {
    std::string typed(32, '\0');
    typed.replace(0, 8, "TEXTttxt");
    return std::map<std::string, std::string>{
        {"f", TestSupport::appleDoubleWithFork(TestSupport::randomBytes(1500, 31))},
        {"f typed", TestSupport::appleDoubleWithFork(TestSupport::randomBytes(1500, 31), typed)},
        {"g1", TestSupport::appleDoubleWithFork(TestSupport::randomBytes(700, 32))},
        {"g2", TestSupport::appleDoubleWithFork(TestSupport::randomBytes(2100, 33))}};
  }();
};

TEST_P(MergedForks, AnOutputWithoutAForkKeepsTheForkOfTheWorkingCopies) {
  const std::string both = "cat CURRENT1 CURRENT2 > NEW";
  struct Case {
    std::string name, templ;
    std::string original;      // the companion both replicas had after the first run; "new": no first run
    std::string fork1, fork2;  // the companions the replicas have when they are merged
    std::string data;          // what both replicas hold afterwards
    std::string result;        // the companion both replicas have afterwards
    bool warned;               // a fork changed in each replica differently: one is replaced
  };
  const std::vector<Case> cases = {
      {"same.txt", both, "f typed", "f typed", "f typed", "A\nB\n", "f typed", false},
      {"equal-outputs.txt", "cat CURRENT1 CURRENT2 > NEW1; cat CURRENT1 CURRENT2 > NEW2", "f", "f", "g2", "A\nB\n",
       "g2", false},
      {"first-output.txt", "cat CURRENT1 > NEW1; cat CURRENT2 > NEW2", "f", "g1", "f", "A\n", "g1", false},
      {"both-changed.txt", both, "f", "g1", "g2", "A\nB\n", "g1", true},
      {"new.txt", both, "new", "none", "g2", "A\nB\n", "g2", false},
      {"removed-in-one.txt", both, "f", "none", "f", "A\nB\n", "none", false},
      {"no-fork.txt", both, "none", "none", "none", "A\nB\n", "none", false},
      // An output with a fork of its own keeps it.
      {"own-fork.txt", both + "; c=CURRENT2; n=NEW; cp \"${c%/*}/._${c##*/}\" \"${n%/*}/._${n##*/}\"", "f", "g1",
       "g2", "A\nB\n", "g2", false},
      // In place: the working copy that stays carries its own fork.
      {"in-place.txt", "rm CURRENT2", "f", "f", "f", "A\n", "f", false},
  };
  std::vector<std::string> merge;
  for (const Case& c : cases) {
    merge.insert(merge.end(), {"-mergebatch", "Name " + c.name + " -> " + c.templ});
    if (c.original == "new") continue;
    h.write(h.a + "/" + c.name, "O\n");
    setCompanion(h.a + "/" + c.name, c.original);
  }
  auto r = sync(merge);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const Case& c : cases) {
    h.write(h.a + "/" + c.name, "A\n");
    h.write(h.b + "/" + c.name, "B\n");
    setCompanion(h.a + "/" + c.name, c.fork1);
    setCompanion(h.b + "/" + c.name, c.fork2);
  }
  r = sync(merge);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(contains(r.err, "Merging " + c.name)) << r.err;
    for (const std::string& root : {h.a, h.b}) {
      EXPECT_EQ(TestSupport::readFile(root + "/" + c.name), c.data) << root;
      EXPECT_EQ(companionOf(root + "/" + c.name), c.result) << root;
    }
    EXPECT_EQ(contains(r.out, "merge program wrote " + c.name + " without a resource fork"), c.warned) << r.out;
  }
  EXPECT_EQ(treeOf(h.a), treeOf(h.b)) << SyncSupport::describe(treeOf(h.b));
  for (const auto& [path, what] : treeOf(h.a)) EXPECT_FALSE(contains(path, ".dupliamerge")) << path;
  // The fork the warning says was replaced is in the backups on replica 2's host.
  bool kept = false;
  const std::string backups = (GetParam() == Where::BothHere ? h.prog : h.serverProg) + "/backup";
  for (const auto& e : fs::recursive_directory_iterator(backups))
    kept = kept || (e.is_regular_file() && TestSupport::readFile(e.path()) == companions.at("g2") &&
                    contains(e.path().string(), "both-changed.txt"));
  EXPECT_TRUE(kept);
  r = sync(merge);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Replicas, MergedForks, ::testing::Values(Where::BothHere, Where::ReplicaTwoOverSsh),
                         [](const ::testing::TestParamInfo<Where>& i) {
                           return i.param == Where::BothHere ? "BothOnThisHost" : "ReplicaTwoOverSsh";
                         });

}  // namespace
