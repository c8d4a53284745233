// Building the remote-shell command and the connection table of canonizeRoot.
#include "remote/Connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remote/Lwt_unix.h"
#include "support/TestSupport.h"

namespace {

using Words = std::vector<std::string>;

// Each row gives the whole argument vector, so word order is checked too: the user and port
// options go before the host, the shell's own extra arguments after it, and the server command
// with -server comes last.
TEST(RemoteShellCommand, ArgumentVectorsOfTheShells) {
  struct Case {
    std::string name, shell, sshargs, rshargs, servercmd;
    bool addversionno;
    std::optional<std::string> user, port;
    Words expected;
  };
  // Argument strings are split into words, so "-C -q" yields two entries. In the last row the
  // version suffix lands on the final word of the server command, giving /opt/duplia-2.17, while
  // env and A=1 stay as they are.
  const Case cases[] = {
      {"ssh with two extra words", "ssh", "-C -q", "", "", false, {}, {},
       {"ssh", "h", "-e", "none", "-C", "-q", "duplia", "-server"}},
      {"user and port", "ssh", "", "", "", false, "u", "22", {"ssh", "-l", "u", "-p", "22", "h", "-e", "none", "duplia", "-server"}},
      {"rsh has no -e none and its own arguments", "rsh", "-C", "-x", "", false, {}, {}, {"rsh", "h", "-x", "duplia", "-server"}},
      {"another shell runs as named, without extra arguments", "myshell", "-C", "-x", "", false, {}, {},
       {"myshell", "h", "duplia", "-server"}},
      {"version number and a server command of several words", "ssh", "", "", "env A=1 /opt/duplia", true, {}, {},
       {"ssh", "h", "-e", "none", "env", "A=1", "/opt/duplia-2.17", "-server"}},
  };
  for (const Case& c : cases) {
    TestSupport::PrefGuard a(Remote::sshargs, c.sshargs), b(Remote::rshargs, c.rshargs),
        d(Remote::servercmd, c.servercmd);
    TestSupport::PrefGuard e(Remote::addversionno, c.addversionno);
    EXPECT_EQ(Remote::shellCommand(c.shell, "h", c.user, c.port), c.expected) << c.name;
  }
  // The preference replaces only the program word.
  TestSupport::PrefGuard cmd(Remote::sshcmd, std::string("/usr/local/bin/ssh"));
  EXPECT_EQ(Remote::shellCommand("ssh", "h", {}, {}).front(), "/usr/local/bin/ssh");
}

TEST(RemoteShellCommand, KillserverAlsoAnswersToItsOldName) {
  EXPECT_TRUE(Prefs::exists("killServer"));
  EXPECT_TRUE(Prefs::exists("killserver"));
}

TEST(RemoteConnections, OneConnectionPerCommandLineRoot) {
  TestSupport::TempDir dir;
  // The script stands in for ssh. Its loop shifts until two arguments remain: from "farhost -e
  // none BINARY -server" it drops three and execs BINARY -server. A server command of several
  // words would lose all but its last.
  std::string shell = dir / "shell";
  // Runs the server here with a home of its own, and counts its starts.
  TestSupport::writeFile(shell, "#!/bin/sh\necho started >> '" + (dir / "starts") +
                                    "'\nwhile [ $# -gt 2 ]; do shift; done\nexec env HOME='" + dir.path() +
                                    "' DUPLIA='" + (dir / "prog") + "' DUPLIALOCALHOSTNAME=farhost \"$@\"\n");
  // The script is started as a program, so it needs the execute bit.
  chmod(shell.c_str(), 0700);
  mkdir((dir / "replica").c_str(), 0700);
  TestSupport::PrefGuard a(Remote::sshcmd, shell), b(Remote::servercmd, std::string(DUPLIA_BINARY));
  Clroot::CommandLineRoot root = Clroot::parseRoot("ssh://farhost/" + (dir / "replica"));
  // The second pass must reuse the first connection and return the same root.
  for (int i = 0; i < 2; ++i) {
    Lwt::Promise<Common::Root> canonized = Remote::canonizeRoot("r", root, nullptr);
    Common::Root r = Lwt_unix::run_until_resolved(canonized);
    EXPECT_EQ(r, (Common::Root{Common::RemoteHost{"farhost"}, Fspath::localString2fspath(dir / "replica")}));
  }
  EXPECT_EQ(Remote::canonize(root), (Common::Root{Common::RemoteHost{"farhost"}, Fspath::localString2fspath(dir / "replica")}));
  // Each start appends a line, so a single one proves that no later call launched the shell again.
  EXPECT_EQ(TestSupport::readFile(dir / "starts"), "started\n");
  // canonize only looks up roots already connected; an unknown one is fatal.
  EXPECT_EQ(TestSupport::fatalText([&] { Remote::canonize(Clroot::parseRoot("ssh://otherhost//x")); }),
            "Remote.canonize");
  // Closing also removes the host's entry, so the lookup that follows fails.
  Remote::closeConnections();
  EXPECT_EQ(TestSupport::fatalText([&] { Remote::hostConnection("farhost"); }), "Remote.hostConnection");
  Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.0));
}

}  // namespace
