// Runs with one replica on another "host": a socket server or a server started through
// a remote shell, each a real process with its own HOME and program directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "e2e/RemoteSupport.h"

namespace {

using RemoteSupport::Hosts;
using RemoteSupport::SocketServer;
using SyncSupport::contains;
using SyncSupport::treeOf;
namespace fs = std::filesystem;

// The bytes depend on n and seed alone, so a test can rebuild the expected contents instead of
// keeping a copy. With seed 1 the first byte is 2654435761 >> 11, cut to its low eight bits: 0xEF.
// The seed only shifts the start of one common sequence: seed 7 begins six bytes further along
// than seed 1.
std::string bigContents(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 11);
  return s;
}

// Replica a gets nested directories, a large file, an empty file and a link, while b gets a single
// file of its own, so the first run has something to carry in each direction.
void fillReplica(const Hosts& h) {
  h.write(h.a + "/top.txt", "top\n");
  h.write(h.a + "/dir/inner.txt", "inner\n");
  h.write(h.a + "/dir/deeper/big.bin", bigContents(700000, 1));
  h.write(h.a + "/empty", "");
  h.write(h.b + "/from-b.txt", "written on the server\n");
  // The target is relative, so the link means the same in either replica and does not tie b to a's
  // directory.
  symlink("top.txt", (h.a + "/link").c_str());
}

TEST(RemoteSocket, SynchronizesBothWaysAndFindsNothingToDoAfterwards) {
  Hosts h;
  fillReplica(h);
  // Declared after h and therefore destroyed before it: the server process is killed while the
  // directories it works in still exist.
  SocketServer server(h);
  auto r = h.client({h.a, server.root(h.b), "-batch"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(treeOf(h.a), treeOf(h.b)) << SyncSupport::describe(treeOf(h.b));
  EXPECT_TRUE(contains(RemoteSupport::fileText(server.out), "Listening on 127.0.0.1 port")) << server.out;
  // Each host keeps its archive in its own program directory.
  EXPECT_EQ(h.archives(), 1);
  EXPECT_EQ(h.serverArchives(), 1);

  r = h.client({h.a, server.root(h.b), "-batch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Nothing to do: replicas have not changed since last sync.")) << r.err;

  // Changes on the server's side come back; a deletion travels too.
  h.write(h.b + "/dir/inner.txt", "changed on the server\n");
  // Together with the edit on b this gives one run a change to carry each way, and the archives of
  // the earlier runs are what tell a deletion on a from a new file on b.
  fs::remove(h.a + "/top.txt");
  r = h.client({h.a, server.root(h.b), "-batch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(TestSupport::readFile(h.a + "/dir/inner.txt"), "changed on the server\n");
  EXPECT_FALSE(fs::exists(h.b + "/top.txt"));
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
}

// What the server's scan learnt of a file touched there without change is committed by a
// run that has nothing to propagate, so the next run trusts the file again.
TEST(RemoteSocket, ARunWithNothingToDoCommitsTheStampsTheServerLearnt) {
  Hosts h;
  h.write(h.a + "/same", "the same contents\n");
  SocketServer server(h);
  ASSERT_EQ(h.client({h.a, server.root(h.b), "-batch"}).exitCode, 0);
  // Directory order is unspecified, so comparing these joined bytes between runs relies on the
  // server holding one archive, as a single pair of roots gives.
  auto serverArchiveBytes = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(h.serverProg))
      if (e.path().filename().string().rfind("ar", 0) == 0) all += TestSupport::readFile(e.path());
    return all;
  };
  std::string before = serverArchiveBytes();
  // Access and modification time both move to a fixed second while the contents stay as they were,
  // so the server's scan meets a new stamp on an unchanged file.
  struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (h.b + "/same").c_str(), times, 0), 0);

  auto r = h.client({h.a, server.root(h.b), "-batch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
  std::string committed = serverArchiveBytes();
  // Different bytes show that the archive was written again although nothing was propagated.
  EXPECT_NE(committed, before);
  r = h.client({h.a, server.root(h.b), "-batch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Equal bytes after a third run show that the new stamp was recorded once and not learnt afresh
  // by each run.
  EXPECT_EQ(serverArchiveBytes(), committed);
}

TEST(RemoteSocket, ServesOneClientAfterAnotherUntilOneAsksItToStop) {
  Hosts h;
  h.write(h.a + "/f", "1");
  SocketServer server(h);
  auto r = h.client({h.a, server.root(h.b), "-batch"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Polls every 10 ms for about 0.3 seconds. A result of -1 leaves the pid in place, so the later
  // waitExit can still reap the same process.
  EXPECT_EQ(server.process->waitExit(0.3), -1);  // still serving
  h.write(h.a + "/g", "2");
  r = h.client({h.a, server.root(h.b), "-batch", "-killserver"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Zero means the server ended by itself; an end by SIGKILL would come back as 128 + 9 = 137.
  // Once reaped, the pid is reset and the destructor has nothing left to kill.
  EXPECT_EQ(server.process->waitExit(20), 0) << RemoteSupport::fileText(server.out);
  EXPECT_EQ(TestSupport::readFile(h.b + "/g"), "2");
}

TEST(RemoteSocket, ConnectionFailuresEndTheRunWithTheirMessage) {
  Hosts h;
  // The port was bound for a moment and closed again, so with no listener there the connection is
  // refused at once instead of timing out.
  int port = RemoteSupport::freePort();
  auto r = h.client({h.a, "socket://127.0.0.1:" + std::to_string(port) + "/" + h.b, "-batch"});
  EXPECT_EQ(r.exitCode, 3);
  // Warnings at start-up end the run (the text interface shows them as errors).
  EXPECT_TRUE(contains(r.out + r.err,
                       "Error: Can't connect to server (127.0.0.1:" + std::to_string(port) + "): Connection refused"))
      << r.out << r.err;
}

// ---------------------------------------------------------------- faults mid-transfer

// The temporary file of a transfer under way, once it has appeared in dir.
bool transferUnderWay(const std::string& dir) {
  // Looks only at the top level of dir, so the big file of a fault test has to sit directly in the
  // replica's root. A size above zero means that contents have begun to arrive, not just that the
  // file was created.
  for (const auto& e : fs::directory_iterator(dir))
    if (contains(e.path().filename().string(), ".duplia.tmp") && fs::file_size(e.path()) > 0) return true;
  return false;
}

// Only whole files under their final names: the big one is absent or complete.
void expectNoPartialFile(const Hosts& h, const std::string& big) {
  // Both outcomes are accepted because the interruption may land just before or just after the
  // file gets its final name.
  if (fs::exists(h.b + "/big.bin")) {
    EXPECT_EQ(TestSupport::readFile(h.b + "/big.bin"), big);
  }
}

TEST(RemoteFaults, AServerOrClientKilledMidTransferLeavesWholeFilesAndTheNextRunRecovers) {
  for (const std::string killed : {"server", "client"}) {
    SCOPED_TRACE(killed + " killed");
    Hosts h;
    // At 40 MiB the transfer should last long enough for a check every 10 ms to catch the
    // temporary file.
    const std::string big = bigContents(40 * 1024 * 1024, 3);
    h.write(h.a + "/big.bin", big);
    h.write(h.a + "/small.txt", "small\n");
    // Held in an optional so that the server case can put a second server in its place within the
    // same pass.
    std::optional<SocketServer> server(std::in_place, h);
    // A fatal end leaves the coroutines of the items under way unfinished; the
    // sanitizer's leak report would replace the exit code.
    std::vector<std::string> env = h.clientEnv();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // Started as a background process because the test has to act while the client is still
    // running, whereas h.client returns only with the finished result.
    RemoteSupport::Process client({DUPLIA_BINARY, h.a, server->root(h.b), "-batch"}, env, h.dir / "client.out");
    ASSERT_TRUE(RemoteSupport::waitFor([&] { return transferUnderWay(h.b); }, 60))
        << RemoteSupport::fileText(h.dir / "client.out");
    if (killed == "server") {
      // SIGKILL cannot be caught, so the server gets no chance to tidy up or say goodbye; the
      // client learns of it only from the closed connection.
      server->process->stop();
      EXPECT_EQ(client.waitExit(60), 3);
      EXPECT_TRUE(contains(RemoteSupport::fileText(h.dir / "client.out"), "Lost connection with the server"))
          << RemoteSupport::fileText(h.dir / "client.out");
    } else {
      client.stop();
      // The server notices and waits for the next client.
      EXPECT_EQ(server->process->waitExit(1), -1);
    }
    expectNoPartialFile(h, big);

    // The new server picks a new port, which is why the root below is asked for again. In the
    // client case the first server is still alive and must serve this run itself.
    if (killed == "server") server.emplace(h);
    auto r = h.client({h.a, server->root(h.b), "-batch"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(TestSupport::readFile(h.b + "/big.bin"), big);
    EXPECT_EQ(treeOf(h.a), treeOf(h.b));
  }
}

TEST(RemoteFaults, AConnectionCutMidTransferEndsTheRunAndTheNextRunRecovers) {
  Hosts h;
  const std::string big = bigContents(40 * 1024 * 1024, 5);
  h.write(h.a + "/big.bin", big);
  SocketServer server(h);
  // The client connects to the relay's port, so the connection can be broken while both processes
  // stay alive.
  RemoteSupport::CuttableRelay relay(server.port);
  std::vector<std::string> env = h.clientEnv();
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  RemoteSupport::Process client(
      {DUPLIA_BINARY, h.a, "socket://127.0.0.1:" + std::to_string(relay.port) + "/" + h.b, "-batch"}, env,
      h.dir / "client.out");
  ASSERT_TRUE(RemoteSupport::waitFor([&] { return transferUnderWay(h.b); }, 60))
      << RemoteSupport::fileText(h.dir / "client.out");
  // This only sets a flag. The relay's thread sees it after a poll of at most 50 ms and then
  // closes both sockets, so the client may run on briefly after the call returns.
  relay.cut();
  EXPECT_EQ(client.waitExit(60), 3);
  EXPECT_TRUE(contains(RemoteSupport::fileText(h.dir / "client.out"), "Lost connection with the server"))
      << RemoteSupport::fileText(h.dir / "client.out");
  expectNoPartialFile(h, big);
  // The server saw its client go and serves the next one.
  auto r = h.client({h.a, server.root(h.b), "-batch"});
  // This run went straight to the server's port, because the relay accepts one connection and its
  // thread ends with it.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(TestSupport::readFile(h.b + "/big.bin"), big);
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
}

// ---------------------------------------------------------------- the shell road

TEST(RemoteShell, RunsTheServerThroughTheRemoteShellCommand) {
  Hosts h;
  fillReplica(h);
  // The script logs its arguments, then drops words until two remain and runs those. The server
  // command must therefore be exactly the program and -server; the server's environment comes from
  // the script and not from -servercmd.
  std::string shell = h.fakeShell();
  // Since the script runs everything on this machine, farhost need not exist and the port and user
  // are only passed along.
  auto r = h.client({h.a, "ssh://someone@farhost:2222/" + h.b, "-batch", "-sshcmd", shell, "-sshargs", "-C -q",
                     "-servercmd", DUPLIA_BINARY});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
  // The script appends to this log, so an exact match also proves that the shell was started just
  // once.
  EXPECT_EQ(RemoteSupport::fileText(h.dir / "shell.args"),
            std::string("-l someone -p 2222 farhost -e none -C -q ") + DUPLIA_BINARY + " -server\n");
  EXPECT_EQ(h.serverArchives(), 1);
}

TEST(RemoteShell, WhatComesInsteadOfTheHeaderIsShownAndEndsTheRun) {
  struct Case {
    std::string name, before, servercmd, error;
  };
  const std::string advice =
      "This can happen because you have different versions of Duplia\n"
      "installed on the client and server machines, or because\n"
      "your connection is failing and somebody is printing an error\n"
      "message, or because your remote login shell is printing\n"
      "something itself before starting Duplia.";
  // Each quoted text stops where the header first differs: at "W" for the banner, at the final 8
  // of 2.18 for the other version. An "exit 0" in `before` keeps the real server from starting.
  // The missing program ends the stream without a header. The garbage case sends a valid header
  // first, so the failure comes from the packet length, 2^32 - 1 against a limit of 2^30.
  const Case cases[] = {
      {"a login banner", "echo 'Welcome!'\n", DUPLIA_BINARY,
       "Received unexpected header from the server:\n expected \"Duplia 2.17\\n\" but received \"W"},
      {"another version", "printf 'Duplia 2.18\\n'; exit 0\n", DUPLIA_BINARY,
       "Received unexpected header from the server:\n expected \"Duplia 2.17\\n\" but received \"Duplia 2.18"},
      {"no such server program", "", "/nonexistent/duplia", "Lost connection with the server"},
      {"garbage after the header", "printf 'Duplia 2.17\\n\\377\\377\\377\\177\\377\\377\\377\\377'; sleep 2; exit 0\n",
       DUPLIA_BINARY,
       "Received a packet of 4294967295 bytes from the other host, more than the 1073741824 allowed: the connection "
       "is corrupt"},
  };
  for (const Case& c : cases) {
    // Fresh hosts for each case, so no archive or lock from one failure can affect the next.
    Hosts h;
    h.write(h.a + "/f", "x");
    // A fatal end leaves the coroutines that wait for replies unfinished; the
    // sanitizer's leak report would replace the exit code.
    std::vector<std::string> env = h.clientEnv();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto r = TestSupport::runDuplia({h.a, "ssh://farhost/" + h.b, "-batch", "-sshcmd", h.fakeShell(c.before),
                                     "-servercmd", c.servercmd},
                                    env);
    EXPECT_EQ(r.exitCode, 3) << c.name;
    EXPECT_TRUE(contains(r.err, c.error)) << c.name << "\n" << r.err;
    // A test for a prefix: only the two cases with a wrong header get the advice and the point of
    // difference.
    if (c.error.rfind("Received unexpected header", 0) == 0) {
      EXPECT_TRUE(contains(r.err, advice)) << c.name;
      EXPECT_TRUE(contains(r.err, "which differs at \"")) << c.name;
    }
    EXPECT_FALSE(fs::exists(h.b + "/f")) << c.name;
  }
}

// ---------------------------------------------------------------- a real ssh server

struct RemoteSsh : ::testing::Test {
  Hosts h;
  std::unique_ptr<RemoteSupport::Sshd> sshd;
  // The server is started here and not in a constructor so that a skip also keeps the test body
  // from running; sshargs is filled in only when `why` stays empty.
  void SetUp() override {
    sshd = std::make_unique<RemoteSupport::Sshd>(h.dir.path());
    if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
  }
  // The server command carries the server host's environment, as a login there would.
  std::string servercmd() const {
    // Without these variables the server would use the home of the account that sshd logs in to.
    // The values are joined unquoted, so the paths must not contain spaces.
    std::string cmd = "env";
    for (const std::string& e : h.serverEnv()) cmd += " " + e;
    return cmd + " " + DUPLIA_BINARY;
  }
  TestSupport::RunResult sync(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {h.a, "ssh://127.0.0.1/" + h.b, "-batch", "-sshargs", sshd->sshargs,
                                     "-servercmd", servercmd()};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  }
};

TEST_F(RemoteSsh, SynchronizesThroughARealSshServer) {
  fillReplica(h);
  auto r = sync();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
  EXPECT_EQ(h.serverArchives(), 1);
  // Replaces the big file with a longer one on the server while a gains a new file, so this run
  // updates and creates in opposite directions.
  h.write(h.b + "/dir/deeper/big.bin", bigContents(900000, 7));
  h.write(h.a + "/new.txt", "new\n");
  r = sync();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(treeOf(h.a), treeOf(h.b));
  r = sync();
  EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
}

TEST_F(RemoteSsh, ARemoteCommandThatDoesNotExistEndsTheRun) {
  h.write(h.a + "/f", "x");
  // Calls the client directly because sync() supplies a working server command. The login itself
  // succeeds here; the remote side then ends without sending a header, which reads as a lost
  // connection.
  auto r = h.client({h.a, "ssh://127.0.0.1/" + h.b, "-batch", "-sshargs", sshd->sshargs, "-servercmd",
                     "/nonexistent/duplia"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(contains(r.err, "Lost connection with the server")) << r.err;
  EXPECT_FALSE(fs::exists(h.b + "/f"));
}

}  // namespace
