// A real ssh meeting a host it does not know asks on its terminal whether to go on;
// connecting with a prompt callback hands that question to the callback and the
// answer back to ssh.
#include <gtest/gtest.h>

#include "e2e/RemoteSupport.h"
#include "remote/Connect.h"
#include "remote/Lwt_unix.h"
#include "remote/Terminal.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;

struct RemotePrompt : ::testing::Test {
  TestSupport::GlobalSnapshot snapshot;
  Hosts h;
  std::optional<RemoteSupport::Sshd> sshd;
  size_t readersBefore = Lwt_unix::pendingReaders();
  std::string knownHosts = h.dir / "known_hosts";

  void SetUp() override {
    sshd.emplace(h.dir.path());
    if (!sshd->why.empty()) GTEST_SKIP() << sshd->why;
  }
  void TearDown() override {
    Remote::closeConnections();
    for (int i = 0; i < 5000 && Lwt_unix::pendingReaders() > readersBefore; ++i)
      Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.001));
  }
  // Connects as a user would with ssh's own defaults: unknown hosts are asked about.
  Common::Root connect(const std::string& answer, std::vector<std::string>& asked) {
    std::string servercmd = "env";
    for (const std::string& e : h.serverEnv()) servercmd += " " + e;
    TestSupport::PrefGuard a(Remote::sshargs, "-p " + std::to_string(sshd->port) + " -i " + sshd->key +
                                                  " -o UserKnownHostsFile=" + knownHosts + " -o LogLevel=ERROR"),
        b(Remote::servercmd, servercmd + " " + DUPLIA_BINARY);
    std::string root = "ssh://127.0.0.1/" + h.b;
    auto callback = [&asked, answer](const std::string&) -> Terminal::PromptHandler {
      return [&asked, answer](const std::string& text) {
        asked.push_back(text);
        return answer;
      };
    };
    Lwt::Promise<Common::Root> canonized = Remote::canonizeRoot(root, Clroot::parseRoot(root), callback);
    return Lwt_unix::run_until_resolved(canonized);
  }
};

// Every read of the terminal goes to the handler as it came: a question that ssh writes
// in two pieces, as it may on a loaded machine, reaches it in two calls, and the answer
// given to the first piece can make ssh end the line in the same read as the rest.
// (The exact forms of the question are TerminalPatterns' business.)
std::string joined(const std::vector<std::string>& asked) {
  std::string all;
  for (const std::string& a : asked) all += a;
  return all;
}
bool askedAboutTheHostKey(const std::vector<std::string>& asked) {
  std::string all = joined(asked);
  return contains(all, "The authenticity of host '[127.0.0.1]") && contains(all, "continue connecting (yes/no");
}

TEST_F(RemotePrompt, YesToAnUnknownHostKeyLetsTheConnectionThroughAndSshRemembersTheHost) {
  std::vector<std::string> asked;
  EXPECT_EQ(connect("yes", asked), (Common::Root{Common::RemoteHost{"serverhost"}, Fspath::localString2fspath(h.b)}));
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(askedAboutTheHostKey(asked)) << ::testing::PrintToString(asked);
  EXPECT_NE(RemoteSupport::fileText(knownHosts), "");

  // Known now: the next connection asks nothing.
  Remote::closeConnections();
  std::vector<std::string> again;
  connect("yes", again);
  EXPECT_EQ(again, std::vector<std::string>{});
}

TEST_F(RemotePrompt, NoToAnUnknownHostKeyEndsTheConnection) {
  std::vector<std::string> asked;
  EXPECT_EQ(TestSupport::fatalText([&] { connect("no", asked); }), "Lost connection with the server");
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(askedAboutTheHostKey(asked)) << ::testing::PrintToString(asked);
  EXPECT_EQ(RemoteSupport::fileText(knownHosts), "");
}

}  // namespace
