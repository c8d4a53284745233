// What an interrupted run leaves on two hosts and how the next run deals with it: new
// archives committed on some hosts only, an archive missing on one host, a lock left on
// the server, the server's commit log; and the case mode decided at start-up reaching
// the server. Each over a socket server and over a real ssh server on loopback.
#include <gtest/gtest.h>

#include <optional>

#include "e2e/RemoteSupport.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;
using SyncSupport::treeOf;
namespace fs = std::filesystem;

// The one file of a program directory whose name starts with the prefix ("ar", "lk").
std::string onlyFile(const std::string& prog, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(prog))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u) << prefix << " in " << prog;
  return found.empty() ? std::string() : found.front();
}

std::string withPrefix(const std::string& archive, const std::string& prefix) {
  fs::path p(archive);
  return p.parent_path() / (prefix + p.filename().string().substr(2));
}

// The server of the second replica, reached over a socket or through ssh.
class RemoteRecovery : public ::testing::TestWithParam<std::string> {
 protected:
  Hosts h;
  std::optional<RemoteSupport::SocketServer> socket;
  std::optional<RemoteSupport::Sshd> sshd;

  void SetUp() override {
    if (GetParam() == "socket") {
      socket.emplace(h);
    } else {
      sshd.emplace(h.dir.path());
      if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
    }
  }
  std::vector<std::string> rootAndOptions() const {
    if (socket) return {socket->root(h.b)};
    // The server command carries the server host's environment, as a login there would.
    std::string servercmd = "env";
    for (const std::string& e : h.serverEnv()) servercmd += " " + e;
    return {"ssh://127.0.0.1/" + h.b, "-sshargs", sshd->sshargs, "-servercmd", servercmd + " " + DUPLIA_BINARY};
  }
  TestSupport::RunResult sync(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {h.a};
    for (const std::string& a : rootAndOptions()) args.push_back(a);
    args.push_back("-batch");
    args.insert(args.end(), extra.begin(), extra.end());
    // A run that ends with a fatal error leaves coroutines unfinished; the sanitizer's
    // leak report would replace its exit code.
    std::vector<std::string> env = h.clientEnv();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return TestSupport::runDuplia(args, env);
  }
  std::string clientArchive() const { return onlyFile(h.prog, "ar"); }
  std::string serverArchive() const { return onlyFile(h.serverProg, "ar"); }
};

INSTANTIATE_TEST_SUITE_P(Roads, RemoteRecovery, ::testing::Values("socket", "ssh"),
                         [](const auto& info) { return info.param; });

TEST_P(RemoteRecovery, NewArchivesAreInstalledOnlyWhenEveryHostHasOne) {
  struct Case {
    std::string name;
    bool onClient, onServer;
    std::string warning;
    std::string fileAfterwards;  // f in both replicas after the run
  };
  const std::string abnormal = "Warning: Duplia may have terminated abnormally last time.\n";
  const Case cases[] = {
      // The new archives know f as v2: b's v1 is the change, and it comes to a.
      {"on both hosts", true, true, abnormal + "A new archive exists on all hosts: I'll use them.\n", "v1"},
      // The old archives know f as v1: a's v2 is the change, and it goes to b.
      {"on the server only", false, true, abnormal + "A new archive exists on some hosts only; it will be ignored.\n",
       "v2"},
      {"on the client only", true, false, abnormal + "A new archive exists on some hosts only; it will be ignored.\n",
       "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {h.a, h.b, h.prog, h.serverProg}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    h.write(h.a + "/f", "v1");
    ASSERT_EQ(sync().exitCode, 0);
    std::string oldClient = TestSupport::readFile(clientArchive()), oldServer = TestSupport::readFile(serverArchive());
    h.write(h.a + "/f", "v2");
    ASSERT_EQ(sync().exitCode, 0);
    // As a run stopped during the commit leaves them: the archives of the v2 run
    // committed as new ones where the case says, the v1 archives still installed.
    for (auto [archive, old, leave] : {std::tuple{clientArchive(), oldClient, c.onClient},
                                       std::tuple{serverArchive(), oldServer, c.onServer}}) {
      if (leave) fs::copy_file(archive, withPrefix(archive, "tm"));
      TestSupport::writeFile(archive, old);
    }
    h.write(h.b + "/f", "v1");

    auto r = sync();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.warning)) << r.out << r.err;
    EXPECT_EQ(TestSupport::readFile(h.a + "/f"), c.fileAfterwards);
    EXPECT_EQ(TestSupport::readFile(h.b + "/f"), c.fileAfterwards);
    EXPECT_EQ(h.filesStartingWith("tm"), 0);
    EXPECT_EQ(RemoteSupport::fileText(withPrefix(serverArchive(), "tm")), "");
    r = sync();
    EXPECT_TRUE(contains(r.err, "Nothing to do: replicas have not changed since last sync.")) << r.out << r.err;
  }
}

TEST_P(RemoteRecovery, AnArchiveOnOneHostOnlyStopsTheRunNamingBothFiles) {
  for (const bool missingOnServer : {true, false}) {
    SCOPED_TRACE(missingOnServer ? "missing on the server" : "missing on the client");
    h.write(h.a + "/f", "v1");
    ASSERT_EQ(sync().exitCode, 0);
    std::string client = clientArchive(), server = serverArchive();
    fs::remove(missingOnServer ? server : client);
    h.write(h.a + "/f", "v2");

    auto r = sync();
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    auto line = [](const std::string& path, const std::string& host, bool missing) {
      return "  Archive " + path + " on host " + host + (missing ? " is MISSING" : " should be DELETED");
    };
    EXPECT_TRUE(contains(r.err, "Warning: inconsistent state.  \nThe archive file is missing on some hosts.\n"
                                "For safety, the remaining copies should be deleted.\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, line(client, "clienthost", !missingOnServer))) << r.err;
    EXPECT_TRUE(contains(r.err, line(server, "serverhost", missingOnServer))) << r.err;
    EXPECT_TRUE(contains(r.err, "Please delete archive files as appropriate and try again.")) << r.err;
    EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "v1");
    // Neither host keeps a lock. Once the user has deleted the rest, the run starts
    // from scratch: f differs with no history in common, a conflict that batch mode skips.
    EXPECT_EQ(h.filesStartingWith("lk"), 0);
    EXPECT_EQ(h.serverArchives(), missingOnServer ? 0 : 1);
    fs::remove(missingOnServer ? client : server);
    r = sync();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "No archive files were found for these roots.")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "file     <-?-> file       f")) << r.out << r.err;
    EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "v1");
    fs::remove(h.b + "/f");
    ASSERT_EQ(sync().exitCode, 0);
  }
}

TEST_P(RemoteRecovery, ALockLeftOnTheServerStopsTheRunUnlessIgnored) {
  h.write(h.a + "/f", "v1");
  ASSERT_EQ(sync().exitCode, 0);
  std::string lock = withPrefix(serverArchive(), "lk");
  TestSupport::writeFile(lock, "");
  h.write(h.a + "/f", "v2");

  auto r = sync();
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Warning: the archives are locked.  \nIf no other instance of Duplia is running, the "
                              "locks should be removed.\nThe file " +
                                  lock + " on host serverhost should be deleted\nPlease delete lock files as "
                                         "appropriate and try again."))
      << r.err;
  EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "v1");
  // The client's own lock, taken at the same time, is given back.
  EXPECT_EQ(h.filesStartingWith("lk"), 0);
  EXPECT_TRUE(fs::exists(lock));

  r = sync({"-ignorelocks"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "v2");
  EXPECT_FALSE(fs::exists(lock));
}

TEST_P(RemoteRecovery, ACommitLogOnTheServerStopsEveryRunUntilTheUserRemovesIt) {
  const std::string log = h.serverHome + "/DANGER.README";
  TestSupport::writeFile(log, "left by a run that stopped\n");
  h.write(h.a + "/f", "new");
  for (int run = 0; run < 2; ++run) {
    auto r = sync();
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: the previous run of duplia terminated in a dangerous state.\n"
                                "            Please consult the file " +
                                    log + ", delete it, and try again."))
        << r.err;
    EXPECT_FALSE(fs::exists(h.b + "/f"));
    EXPECT_EQ(TestSupport::readFile(log), "left by a run that stopped\n");
  }
  fs::remove(log);
  auto r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.b + "/f"), "new");
}

TEST_P(RemoteRecovery, ReplacingADirectoryOnTheServerGoesThroughTheServersCommitLog) {
  h.write(h.a + "/x/inner", "in a directory");
  ASSERT_EQ(sync().exitCode, 0);
  fs::remove_all(h.a + "/x");
  h.write(h.a + "/x", "now a file");

  auto r = sync({"-debug", "files"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.b + "/x"), "now a file");
  // The server announced the two-step rename inside its replica and cleared it after.
  std::string said = r.out + r.err + (socket ? RemoteSupport::fileText(socket->out) : "");
  EXPECT_TRUE(contains(said, "Writing commit log: renaming " + h.b + "/")) << said;
  EXPECT_TRUE(contains(said, "Deleting commit log")) << said;
  EXPECT_FALSE(fs::exists(h.serverHome + "/DANGER.README"));
  EXPECT_FALSE(fs::exists(h.home + "/DANGER.README"));
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
}

// The case mode is decided on the client from both hosts' answers and the preferences,
// then installed on the server: its scan and its archive must follow it.
TEST_P(RemoteRecovery, TheCaseModeDecidedAtStartUpGovernsTheServersScan) {
  h.write(h.a + "/Readme", "same");
  h.write(h.b + "/README", "same");
  // Ordered differently with and without case: a checksum of the server's archive in
  // the wrong order would not match the client's.
  h.write(h.a + "/B", "b");
  h.write(h.a + "/a", "a");
  // Two names that only case tells apart, on the server.
  h.write(h.b + "/x", "lower");
  h.write(h.b + "/X", "upper");

  auto r = sync({"-ignorecase", "true"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the ambiguous name is skipped
  EXPECT_TRUE(contains(r.out + r.err, "Two or more files on a case-sensitive system have names identical except for "
                                      "case.  They cannot be synchronized to a case-insensitive file system."))
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(h.a + "/x"));
  EXPECT_FALSE(fs::exists(h.a + "/X"));
  // One file under two spellings is the same file.
  EXPECT_FALSE(fs::exists(h.a + "/README"));
  EXPECT_FALSE(fs::exists(h.b + "/Readme"));
  EXPECT_EQ(TestSupport::readFile(h.b + "/B"), "b");
  EXPECT_EQ(TestSupport::readFile(h.b + "/a"), "a");
  fs::remove(h.b + "/X");
  r = sync({"-ignorecase", "true"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.a + "/x"), "lower");
  r = sync({"-ignorecase", "true"});
  EXPECT_TRUE(contains(r.err, "Nothing to do: replicas have not changed since last sync.")) << r.out << r.err;

  // Without the preference these hosts compare names with case.
  h.write(h.b + "/X", "upper");
  r = sync({"-ignorecase", "false"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.a + "/X"), "upper");
}

}  // namespace
