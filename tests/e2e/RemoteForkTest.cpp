// Resource forks between hosts through a real ssh server: with "rsrc" on, a file's
// fork lives in its AppleDouble companion "._" + name on each host and travels with
// the file, in either direction, when it changes alone, and when it goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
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
