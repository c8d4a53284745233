// Merging conflicting edits when one replica is on another host, reached through a
// real ssh server: the versions travel to the client's working files, the user's merge
// program runs there, and the result is installed and recorded on both hosts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/RemoteSupport.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;
using SyncSupport::treeOf;
namespace fs = std::filesystem;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One sshd for the test; each case brings its own pair of hosts.
class RemoteMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd = std::make_unique<RemoteSupport::Sshd>(sshDir.path());
    if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
  }
  // The server command carries the server host's environment, as a login there would.
  static std::string servercmd(const Hosts& h) {
    std::string cmd = "env";
    for (const std::string& e : h.serverEnv()) cmd += " " + e;
    return cmd + " " + DUPLIA_BINARY;
  }
  // A batch run with replica b on the server; remoteFirst gives the roots in that order.
  TestSupport::RunResult sync(const Hosts& h, std::vector<std::string> extra, bool remoteFirst = false) const {
    std::vector<std::string> args = {h.a, "ssh://127.0.0.1/" + h.b};
    if (remoteFirst) std::swap(args[0], args[1]);
    for (std::string o : {"-batch", "-sshargs", sshd->sshargs.c_str(), "-servercmd"}) args.push_back(o);
    args.push_back(servercmd(h));
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  }
  // f.txt synchronized as `original`, then edited to x in a and y in b.
  void editedBoth(const Hosts& h, const std::vector<std::string>& options, const std::string& original,
                  const std::string& x, const std::string& y) {
    h.write(h.a + "/f.txt", original);
    auto first = sync(h, options);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(TestSupport::readFile(h.b + "/f.txt"), original);
    h.write(h.a + "/f.txt", x);
    h.write(h.b + "/f.txt", y);
  }
  // Neither host keeps merge working files or temporary files in its replica.
  static void noLeftovers(const Hosts& h) {
    for (const std::string& root : {h.a, h.b})
      for (const auto& [path, what] : treeOf(root)) {
        EXPECT_FALSE(contains(path, ".dupliamerge")) << root << " " << path;
        EXPECT_FALSE(contains(path, ".duplia.tmp")) << root << " " << path;
      }
  }
  static std::string read(const std::string& p) { return RemoteSupport::fileText(p); }

  TestSupport::TempDir sshDir;
  std::unique_ptr<RemoteSupport::Sshd> sshd;
};

const std::vector<std::string> threeWay = {"-backupcurrent", "Name *.txt", "-mergebatch",
                                           "Name *.txt -> diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW"};

// The last synchronized version, kept as each host's stash, is the common ancestor:
// both edits end up in both replicas, in either order of the roots, and the versions
// the merge replaced are kept as backups on their own hosts.
TEST_F(RemoteMerge, TheStashIsTheAncestorOfAThreeWayMergeAcrossHosts) {
  if (!onPath("diff3")) GTEST_SKIP() << "needs diff3 (Debian package diffutils)";
  struct Case {
    const char* name;
    bool remoteFirst;
    bool clientStashLost;  // the client's stash is gone: the server's is used
  };
  for (const Case& c : {Case{"local root first", false, false}, Case{"remote root first", true, false},
                        Case{"only the server kept the ancestor", false, true}}) {
    SCOPED_TRACE(c.name);
    Hosts h;
    editedBoth(h, threeWay, "1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n");
    std::string clientStash = h.prog + "/backup/f.txt", serverStash = h.serverProg + "/backup/f.txt";
    ASSERT_EQ(read(clientStash), "1\n2\n3\n");
    ASSERT_EQ(read(serverStash), "1\n2\n3\n");
    if (c.clientStashLost) fs::remove(clientStash);
    auto r = sync(h, threeWay, c.remoteFirst);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(read(h.a + "/f.txt"), "one\n2\nthree\n");
    EXPECT_EQ(read(h.b + "/f.txt"), "one\n2\nthree\n");
    EXPECT_EQ(read(h.prog + "/backup/.bak.001.f.txt"), c.clientStashLost ? "one\n2\n3\n" : "1\n2\n3\n");
    EXPECT_TRUE(contains(read(h.serverProg + "/backup/.bak.002.f.txt") + read(h.serverProg + "/backup/.bak.001.f.txt"),
                         "1\n2\nthree\n"));
    // Both stashes now hold the merged version, ancestor of the next merge.
    EXPECT_EQ(read(clientStash), "one\n2\nthree\n");
    EXPECT_EQ(read(serverStash), "one\n2\nthree\n");
    noLeftovers(h);
    auto again = sync(h, threeWay, c.remoteFirst);
    EXPECT_TRUE(contains(again.out + again.err, "Nothing to do")) << again.out << again.err;
  }
}

// Rows of the decision table where the version that counts is the server's, or where
// the merge fails: a failed merge changes neither host's file nor archive, so the next
// run finds the same conflict.
TEST_F(RemoteMerge, DecisionRowsAcrossHosts) {
  struct Case {
    std::string templ;
    std::string result;  // both replicas, when the merge succeeds
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cat CURRENT2 > NEW", "B\n", ""},
      {"echo z > CURRENT2", "z\n", ""},
      {"rm CURRENT1", "B\n", ""},
      {"rm CURRENT2", "A\n", ""},
      {"true", "", "Merge program didn't change either temp file"},
      {"cat CURRENT2 > NEW2", "", "The merge program left only NEW2; nothing was changed."},
      // A batch run takes no result from a merge program that failed.
      {"cat CURRENT1 > NEW; exit 1", "", "Merge command failed or cancelled by the user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    Hosts h;
    std::vector<std::string> options = {"-mergebatch", "Name f.txt -> " + c.templ};
    editedBoth(h, options, "O\n", "A\n", "B\n");
    auto r = sync(h, options);
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(read(h.a + "/f.txt"), c.result);
      EXPECT_EQ(read(h.b + "/f.txt"), c.result);
      auto again = sync(h, options);
      EXPECT_TRUE(contains(again.out + again.err, "Nothing to do")) << again.out << again.err;
    } else {
      EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
      EXPECT_TRUE(contains(r.out + r.err, c.error)) << r.out << r.err;
      EXPECT_EQ(read(h.a + "/f.txt"), "A\n");
      EXPECT_EQ(read(h.b + "/f.txt"), "B\n");
      auto again = sync(h, options);
      EXPECT_EQ(again.exitCode, 2) << again.out << again.err;
      EXPECT_TRUE(contains(again.out + again.err, c.error)) << again.out << again.err;
    }
    noLeftovers(h);
  }
}

// "d" in the review shows the differences with the other host's version through the
// pager, replica 1's file first in either order of the roots; the copy of the other
// host's file is gone afterwards and nothing is propagated.
TEST_F(RemoteMerge, DiffWithTheOtherHostsVersionThroughThePager) {
  for (bool remoteFirst : {false, true}) {
    SCOPED_TRACE(remoteFirst);
    Hosts h;
    editedBoth(h, {}, "same\n", "same\nlocal\n", "same\nremote\n");
    std::string paged = h.dir / "paged";
    std::vector<std::string> args = {h.a, "ssh://127.0.0.1/" + h.b};
    if (remoteFirst) std::swap(args[0], args[1]);
    for (std::string o : {"-sshargs", sshd->sshargs.c_str(), "-servercmd"}) args.push_back(o);
    args.push_back(servercmd(h));
    std::vector<std::string> env = h.clientEnv();
    env.push_back("PAGER=cat > '" + paged + "'");
    auto r = TestSupport::runDuplia(args, env, "d\nq\n");
    std::string text = read(paged);
    std::string copy = h.a + "/f.txt#dupliadiff-";
    EXPECT_TRUE(contains(text, remoteFirst ? "diff -u '" + copy + "' '" + h.a + "/f.txt'"
                                           : "diff -u '" + h.a + "/f.txt' '" + copy + "'"))
        << text << r.out << r.err;
    EXPECT_TRUE(contains(text, remoteFirst ? "\n-remote\n+local" : "\n-local\n+remote")) << text;
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read(h.a + "/f.txt"), "same\nlocal\n");
    EXPECT_EQ(read(h.b + "/f.txt"), "same\nremote\n");
  }
}

}  // namespace
