// Remote shells inside a pseudo-terminal: the prompt patterns, the thread that answers
// what a shell asks on its terminal, starting children with their descriptors in place,
// and a fake remote shell that asks for a host key and a password before it starts the
// server.
#include "remote/Terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "remote/Connect.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "support/TestSupport.h"

namespace {

TEST(TerminalPatterns, PasswordPromptsAndHostKeyQuestions) {
  const std::string question =
      "The authenticity of host 'far (127.0.0.1)' can't be established.\n"
      "ED25519 key fingerprint is SHA256:abc.\nAre you sure you want to continue connecting (yes/no)? ";
  struct Case {
    std::string text;
    bool password, hostKey;
  };
  const Case cases[] = {
      {"Password: ", true, false},
      {"someone@far's password: ", true, false},
      {"line one\nthen the password: ", true, false},  // '.' spans lines
      {"\rsomeone@far's password: ", true, false},
      {"Password:", false, false},                     // no trailing blank
      {"Password: \n", false, false},                  // something after the blank
      {"Password:  ", false, false},
      {"", false, false},
      {question, false, true},
      {"The authenticity of host x continue connecting (yes/no)? ", false, true},
      {question + "\n", false, false},
      {"Now the authenticity of host x continue connecting (yes/no)? ", false, false},
      {"The authenticity of host x continue connecting yes/no? ", false, false},
      {"The authenticity of host x continue connecting (yes/no/[fingerprint])? ", false, true},
      {"\rThe authenticity of host x continue connecting (yes/no/[fingerprint])? ", false, true},
      {"\r\rThe authenticity of host x continue connecting (yes/no)? ", false, false},
      {"The authenticity of host x continue connecting (yes/no/[other])? ", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Terminal::isPasswordPrompt(c.text), c.password) << '"' << c.text << '"';
    EXPECT_EQ(Terminal::isHostKeyQuestion(c.text), c.hostKey) << '"' << c.text << '"';
  }
}

// A pseudo-terminal made by the test: the program's side goes to the code under test,
// the terminal side (raw, so bytes pass unchanged) plays the remote shell.
struct PseudoTerminal {
  int master = -1, slave = -1;
  PseudoTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~PseudoTerminal() { closeSlave(); }
  void closeSlave() {
    if (slave >= 0) close(slave);
    slave = -1;
  }
  // Returns once the bytes have reached the program's side (the terminal hands them
  // over on its own schedule), so that each write is read on its own.
  void shellWrites(const std::string& text) const {
    ASSERT_EQ(write(slave, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    for (int i = 0; i < 5000 && unread() < static_cast<int>(text.size()); ++i) usleep(1000);
  }
  // Bytes written to the program's side that nobody has read yet.
  int unread() const {
    int n = 0;
    return ioctl(master, FIONREAD, &n) == 0 ? n : -1;
  }
  // What the program wrote back, as the shell reads it (up to `length` bytes).
  std::string shellReads(size_t length) const {
    std::string got;
    while (got.size() < length) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char buf[256];
      ssize_t n = read(slave, buf, std::min(sizeof buf, length - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// Runs the event loop until the program's side has no unread output.
void drainWithTheLoop(const PseudoTerminal& t) {
  for (int i = 0; i < 5000 && t.unread() != 0; ++i) Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.001));
  ASSERT_EQ(t.unread(), 0);
}

void runLoopUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.001));
}

TEST(TerminalPrompts, EachReadGoesToTheHandlerAndItsAnswerComesBackWithANewline) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // what the shell writes, one read of the program each
    std::vector<std::string> expectedCalls;
    std::string answer;  // what the handler answers every time
  };
  const Case cases[] = {
      {"a password prompt", {"Password: "}, {"Password: "}, "secret"},
      {"a lone line end is skipped", {"\r\n", "Password: "}, {"Password: "}, "secret"},
      {"two line ends in one read are passed", {"\r\n\r\n"}, {"\r\n\r\n"}, "x"},
      {"an empty answer is a newline alone", {"Password: "}, {"Password: "}, ""},
      {"a question split over two reads is asked twice",
       {"The authenticity of host 'h' can't be established.\n", "Are you sure (yes/no)? "},
       {"The authenticity of host 'h' can't be established.\n", "Are you sure (yes/no)? "},
       "yes"},
      {"several lines in one read are passed whole", {"Banner\nline two\nPassword: "}, {"Banner\nline two\nPassword: "},
       "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t readersBefore = Lwt_unix::pendingReaders();
    PseudoTerminal t;
    std::vector<std::string> calls;
    Terminal::answerPrompts(t.master, [&](const std::string& text) {
      calls.push_back(text);
      return c.answer;
    });
    std::string expectedBack;
    for (const std::string& chunk : c.reads) {
      t.shellWrites(chunk);
      drainWithTheLoop(t);
      if (chunk != "\r\n") expectedBack += c.answer + "\n";
    }
    runLoopUntil([&] { return calls.size() >= c.expectedCalls.size(); });
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(t.shellReads(expectedBack.size()), expectedBack);

    // The shell closing its terminal ends the thread quietly, and the thread closes
    // its descriptor.
    t.closeSlave();
    runLoopUntil([&] { return Lwt_unix::pendingReaders() == readersBefore; });
    EXPECT_EQ(Lwt_unix::pendingReaders(), readersBefore);
    EXPECT_EQ(fcntl(t.master, F_GETFD), -1);
  }
}

TEST(TerminalPrompts, AHandlerThatFailsEndsTheRunAndStillClosesTheTerminal) {
  PseudoTerminal t;
  Terminal::answerPrompts(t.master, [](const std::string&) -> std::string { throw Util::Fatal("interrupted"); });
  t.shellWrites("Password: ");
  EXPECT_EQ(TestSupport::fatalText([&] { runLoopUntil([] { return false; }); }), "interrupted");
  EXPECT_EQ(fcntl(t.master, F_GETFD), -1);
}

TEST(TerminalInput, ReadsWhatTheShellWroteSkippingALoneLineEndAndEndsWithTheTerminal) {
  PseudoTerminal t;
  t.shellWrites("\r\n");
  std::future<std::optional<std::string>> reading =
      std::async(std::launch::async, [&] { return Terminal::readTerminalInput(t.master); });
  // Only once the line end has been read on its own does the prompt follow.
  for (int i = 0; i < 5000 && t.unread() != 0; ++i) usleep(1000);
  ASSERT_EQ(t.unread(), 0);
  // The reader takes it at once: no waiting for it to arrive unread.
  ASSERT_EQ(write(t.slave, "Login: ", 7), 7);
  EXPECT_EQ(reading.get(), std::optional<std::string>("Login: "));
  t.closeSlave();
  EXPECT_EQ(Terminal::readTerminalInput(t.master), std::nullopt);
  close(t.master);
}

// ---------------------------------------------------------------- starting children

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int& readEnd() { return fd[0]; }
  int& writeEnd() { return fd[1]; }
  void closeEnd(int& f) {
    close(f);
    f = -1;
  }
};

std::string readAll(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Field n (from 1) of /proc/PID/stat as the child printed it; the command name (field
// 2) holds no blanks here.
long statField(const std::string& statLine, int n) {
  std::istringstream in(statLine);
  std::string field;
  for (int i = 0; i < n; ++i) in >> field;
  return std::stol(field);
}

// The child reads a line, answers on its standard output and error, tells its process
// status line, and writes on its controlling terminal when it has one.
const std::vector<std::string> reportingChild = {
    "/bin/sh", "-c",
    "read -r line; echo \"out:$line\"; echo \"err:$line\" >&2; read -r stat < /proc/$$/stat; echo \"$stat\";"
    "if (echo on-the-terminal > /dev/tty) 2>/dev/null; then :; fi"};

TEST(TerminalSession, TheChildRunsInANewSessionOnTheTerminalWithEchoOffAndItsDescriptorsInPlace) {
  Pipe in, out, err;
  Terminal::Session s = Terminal::startSession("sh", reportingChild, in.readEnd(), out.writeEnd(), err.writeEnd());
  ASSERT_TRUE(s.terminal.has_value());
  ASSERT_TRUE(s.shellSide.has_value());
  // The given descriptors stay the caller's.
  EXPECT_NE(fcntl(in.readEnd(), F_GETFD), -1);
  in.closeEnd(in.readEnd());
  out.closeEnd(out.writeEnd());
  err.closeEnd(err.writeEnd());
  ASSERT_EQ(write(in.writeEnd(), "hello\n", 6), 6);
  std::string printed = readAll(out.readEnd());
  EXPECT_EQ(readAll(err.readEnd()), "err:hello\n");
  ASSERT_EQ(printed.rfind("out:hello\n", 0), 0u) << printed;
  std::string stat = printed.substr(10);
  EXPECT_EQ(statField(stat, 1), s.pid);
  EXPECT_EQ(statField(stat, 6), s.pid) << "the child leads a session of its own";
  EXPECT_NE(statField(stat, 7), 0) << "and has a controlling terminal";
  std::string onTerminal;
  for (int i = 0; i < 100 && onTerminal.size() < 17; ++i) {
    pollfd p{*s.terminal, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[64];
      ssize_t n = read(*s.terminal, buf, sizeof buf);
      if (n > 0) onTerminal.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(onTerminal, "on-the-terminal\r\n");
  termios t;
  ASSERT_EQ(tcgetattr(*s.terminal, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  EXPECT_EQ(exitStatusOf(s.pid), 0);
  close(*s.terminal);
  close(*s.shellSide);
}

TEST(TerminalSession, APlainChildStaysInThisSessionWithItsDescriptorsInPlace) {
  Pipe in, out, err;
  pid_t pid = Terminal::startProcess("sh", reportingChild, in.readEnd(), out.writeEnd(), err.writeEnd());
  in.closeEnd(in.readEnd());
  out.closeEnd(out.writeEnd());
  err.closeEnd(err.writeEnd());
  ASSERT_EQ(write(in.writeEnd(), "hi\n", 3), 3);
  std::string printed = readAll(out.readEnd());
  ASSERT_EQ(printed.rfind("out:hi\n", 0), 0u) << printed;
  EXPECT_EQ(statField(printed.substr(7), 6), getsid(0));
  EXPECT_EQ(readAll(err.readEnd()), "err:hi\n");
  EXPECT_EQ(exitStatusOf(pid), 0);
}

TEST(TerminalSession, ACommandThatCannotStartIsReportedOnEitherRoad) {
  Pipe in, out, err;
  // Inside a session the child says so on its standard error and ends with 127.
  Terminal::Session s =
      Terminal::startSession("/nonexistent/ssh", {"/nonexistent/ssh", "h"}, in.readEnd(), out.writeEnd(), err.writeEnd());
  err.closeEnd(err.writeEnd());
  EXPECT_EQ(exitStatusOf(s.pid), 127);
  EXPECT_EQ(readAll(err.readEnd()), "Some error in create_session child\n");
  for (const std::optional<int>& fd : {s.terminal, s.shellSide})
    if (fd) close(*fd);
  // A plain child is refused at once.
  try {
    Terminal::startProcess("/nonexistent/ssh", {"/nonexistent/ssh"}, in.readEnd(), out.writeEnd(), 2);
    ADD_FAILURE() << "started";
  } catch (const Util::SystemError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

// Descriptors given as 0, 1 and 2 in a rotated order must each reach the right place,
// whichever road starts the child. The rotation needs this process's own standard
// descriptors, so it runs in a forked copy of the test.
TEST(TerminalSession, GivenDescriptorsThatAreThemselvesStandardOnesAreNotOverwritten) {
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "in a session" : "plain child");
    Pipe in, out, err;
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
      // The child's input is given as 2, its output as 0 and its error as 1.
      if (dup2(in.readEnd(), 2) < 0 || dup2(out.writeEnd(), 0) < 0 || dup2(err.writeEnd(), 1) < 0) _exit(90);
      std::vector<std::string> argv = {"/bin/sh", "-c", "read -r x; echo \"out:$x\"; echo \"err:$x\" >&2"};
      pid_t child = -1;
      try {
        child = session ? Terminal::startSession("/bin/sh", argv, 2, 0, 1).pid : Terminal::startProcess("/bin/sh", argv, 2, 0, 1);
      } catch (...) {
        _exit(91);
      }
      int status = 0;
      waitpid(child, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
    }
    in.closeEnd(in.readEnd());
    out.closeEnd(out.writeEnd());
    err.closeEnd(err.writeEnd());
    ASSERT_EQ(write(in.writeEnd(), "v\n", 2), 2);
    EXPECT_EQ(readAll(out.readEnd()), "out:v\n");
    EXPECT_EQ(readAll(err.readEnd()), "err:v\n");
    EXPECT_EQ(exitStatusOf(tester), 0);
  }
}

// ---------------------------------------------------------------- a shell that asks

struct AskingShell : ::testing::Test {
  TestSupport::GlobalSnapshot snapshot;
  TestSupport::TempDir dir;
  std::string shell = dir / "ssh";
  size_t readersBefore = Lwt_unix::pendingReaders();

  // Like ssh meeting an unknown host that wants a password: it asks both questions on
  // its controlling terminal, refuses a wrong answer, and then starts the server (its
  // last word) here with a home of its own. It records its process status line.
  void SetUp() override {
    mkdir((dir / "replica").c_str(), 0700);
    TestSupport::writeFile(
        shell, "#!/bin/sh\nread -r stat < /proc/$$/stat; echo \"$stat\" > '" + (dir / "stat") +
                   "'\n"
                   "if [ \"$ASK\" = yes ]; then\n"
                   "  exec 3<>/dev/tty\n"
                   "  printf \"The authenticity of host 'farhost (127.0.0.1)' can't be established.\\n"
                   "Are you sure you want to continue connecting (yes/no)? \" >&3\n"
                   "  read -r trust <&3; [ \"$trust\" = yes ] || { echo 'Host key verification failed.' >&2; exit 255; }\n"
                   "  printf \"someone@farhost's password: \" >&3\n"
                   "  read -r pw <&3\n"
                   "  printf '\\n' >&3\n"
                   "  [ \"$pw\" = secret ] || { echo 'Permission denied.' >&2; exit 255; }\n"
                   "  exec 3>&-\n"
                   "fi\n"
                   "while [ $# -gt 2 ]; do shift; done\nexec env HOME='" +
                   dir.path() + "' DUPLIA='" + (dir / "prog") + "' DUPLIALOCALHOSTNAME=farhost \"$@\"\n");
    chmod(shell.c_str(), 0700);
  }
  void TearDown() override {
    Remote::closeConnections();
    runLoopUntil([&] { return Lwt_unix::pendingReaders() <= readersBefore; });
    unsetenv("ASK");
  }
  Common::Root connect(const Terminal::PromptCallback& callback) {
    TestSupport::PrefGuard a(Remote::sshcmd, shell), b(Remote::servercmd, std::string(DUPLIA_BINARY));
    Clroot::CommandLineRoot root = Clroot::parseRoot("ssh://farhost/" + (dir / "replica"));
    Lwt::Promise<Common::Root> canonized = Remote::canonizeRoot("ssh://farhost/" + (dir / "replica"), root, callback);
    return Lwt_unix::run_until_resolved(canonized);
  }
  long shellStat(int field) { return statField(TestSupport::readFile(dir / "stat"), field); }
  const Common::Root expected{Common::RemoteHost{"farhost"}, Fspath::localString2fspath(dir / "replica")};
};

TEST_F(AskingShell, TheQuestionsOnItsTerminalReachTheCallbackAndItsAnswersLetTheServerStart) {
  setenv("ASK", "yes", 1);
  std::vector<std::string> asked, roots;
  auto callback = [&](const std::string& rootName) -> Terminal::PromptHandler {
    roots.push_back(rootName);
    return [&](const std::string& text) {
      asked.push_back(text);
      return Terminal::isHostKeyQuestion(text) ? "yes" : Terminal::isPasswordPrompt(text) ? "secret" : "?";
    };
  };
  EXPECT_EQ(connect(callback), expected);
  EXPECT_EQ(roots, std::vector<std::string>{"ssh://farhost/" + (dir / "replica")});
  ASSERT_EQ(asked.size(), 2u) << ::testing::PrintToString(asked);
  EXPECT_TRUE(Terminal::isHostKeyQuestion(asked[0])) << asked[0];
  EXPECT_EQ(asked[1], "someone@farhost's password: ");
  EXPECT_EQ(shellStat(6), shellStat(1)) << "the shell leads a session of its own";
}

TEST_F(AskingShell, AWrongAnswerEndsTheConnection) {
  setenv("ASK", "yes", 1);
  auto callback = [](const std::string&) -> Terminal::PromptHandler {
    return [](const std::string& text) { return Terminal::isHostKeyQuestion(text) ? "yes" : "guess"; };
  };
  EXPECT_EQ(TestSupport::fatalText([&] { connect(callback); }), "Lost connection with the server");
}

TEST_F(AskingShell, WithoutACallbackTheShellIsAPlainChildOfThisSession) {
  EXPECT_EQ(connect(nullptr), expected);
  EXPECT_EQ(shellStat(6), getsid(0));
}

}  // namespace
