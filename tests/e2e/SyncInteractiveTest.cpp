// Interactive runs on a real terminal (a private tmux server): raw-mode keys, the
// prompts and redraws as the user sees them, the interrupt key, and the terminal
// settings while the program is stopped and after it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SyncSupport.h"

namespace {

using namespace SyncSupport;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool tmuxAvailable() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// Whether done() holds within a few seconds, asking again every 40 ms.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);; std::this_thread::sleep_for(std::chrono::milliseconds(40))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// duplia a b options, in its own tmux server; the server is killed at the end.
class Terminal {
 public:
  Terminal(const Replicas& r, const std::vector<std::string>& options, const std::string& emacs = "",
           const std::string& pager = "")
      : r_(r) {
    static std::atomic<int> counter{0};
    socket_ = "duplia-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string cmd = "env -u PAGER -u TMUX HOME=" + shellQuote(r.home) + " DUPLIA=" + shellQuote(r.prog) +
                      " EMACS=" + shellQuote(emacs) + (pager.empty() ? "" : " PAGER=" + shellQuote(pager)) +
                      " sh -c " +
                      shellQuote("echo $$ > " + shellQuote(file("pid")) + "; exec " + DUPLIA_BINARY + " " +
                                 shellQuote(r.a) + " " + shellQuote(r.b) + optionText(options)) +
                      "; echo $? > " + shellQuote(file("exit")) + "; stty -a > " + shellQuote(file("stty")) +
                      "; sleep 60";
    tmux("-f /dev/null new-session -d -x 160 -y 50 " + shellQuote(cmd));
  }
  ~Terminal() { tmux("kill-server"); }

  void type(const std::string& text) { tmux("send-keys -l " + shellQuote(text)); }
  void press(const std::string& key) { tmux("send-keys " + key); }  // Enter, C-c, C-z
  std::string screen() { return tmuxOutput("capture-pane -p -J -N -S -200"); }

  // Waits until the screen shows the text `times` times.
  bool waitFor(const std::string& text, int times = 1) {
    if (eventually([&] { return countOf(screen(), text) >= times; })) return true;
    ADD_FAILURE() << "the screen never showed [" << text << "]:\n" << screen();
    return false;
  }
  // Answers the question before propagation once it is asked.
  bool proceed(const std::string& key, int times = 1) {
    if (!waitFor("Proceed with propagating updates? [] ", times)) return false;
    type(key);
    return true;
  }
  std::optional<int> exitCode() {
    std::string code;
    if (eventually([&] { return !(code = readIfThere("exit")).empty() && code.back() == '\n'; })) return std::stoi(code);
    ADD_FAILURE() << "the program did not end:\n" << screen();
    return std::nullopt;
  }
  // The terminal settings once the program has ended.
  std::string settingsAfterwards() {
    std::string s;
    return eventually([&] { return contains(s = readIfThere("stty"), "icanon"); }) ? s : "";
  }
  std::string paneSettings() {
    std::string tty = tmuxOutput("display -p '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return capture("stty -a < " + shellQuote(tty));
  }
  pid_t pid() { return static_cast<pid_t>(std::stol(readIfThere("pid"))); }
  // The shell tmux started in the pane; the stop key stops it along with the program.
  pid_t panePid() { return static_cast<pid_t>(std::stol(tmuxOutput("display -p '#{pane_pid}'"))); }

 private:
  static std::string optionText(const std::vector<std::string>& options) {
    std::string s;
    for (const auto& o : options) s += " " + shellQuote(o);
    return s;
  }
  std::string file(const std::string& name) const { return r_.dir / name; }
  std::string readIfThere(const std::string& name) const {
    return fs::exists(file(name)) ? TestSupport::readFile(file(name)) : std::string();
  }
  // tmux on this terminal's own server, whatever server the tests run under.
  std::string tmuxCommand(const std::string& args) const { return "env -u TMUX tmux -L " + socket_ + " " + args; }
  void tmux(const std::string& args) { (void)std::system((tmuxCommand(args) + " >/dev/null 2>&1").c_str()); }
  std::string tmuxOutput(const std::string& args) const { return capture(tmuxCommand(args) + " 2>/dev/null"); }

  const Replicas& r_;
  std::string socket_;
};

// A pair synchronized once with f, then f changed differently on both sides and a new
// file g in a.
struct ConflictPair : Replicas {
  ConflictPair() {
    write(a + "/f", "old");
    EXPECT_EQ(sync({"-batch"}).exitCode, 0);
    write(a + "/f", "A");
    write(b + "/f", "B");
    write(a + "/g", "new");
  }
};

bool rawSettings(const std::string& stty) { return contains(stty, "-icanon") && contains(stty, "-echo "); }

class SyncInteractive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(SyncInteractive, PromptsHelpAndARedrawnDirection) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("changed  <-?-> changed    f  [] "));
  t.press("Enter");
  ASSERT_TRUE(t.waitFor("[] \nNo default command [type '?' for help]\n"));
  t.type("?");
  ASSERT_TRUE(t.waitFor("  > or .                propagate from left to right\n"
                        "  < or ,                propagate from right to left\n"
                        "changed  <-?-> changed    f  [] "));
  EXPECT_TRUE(contains(t.screen(), "[] ?\nCommands:\n  f                     follow duplia's recommendation (if any)\n"));
  t.type(">");
  // The redraw overwrites the line in place: the echoed key stays after it.
  ASSERT_TRUE(t.waitFor("changed  ====> changed    f  [] >\nnew file ---->            g  [f] "));
  t.press("Enter");
  ASSERT_TRUE(t.proceed("y"));
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "A");
  EXPECT_EQ(TestSupport::readFile(r.b + "/g"), "new");
  EXPECT_FALSE(rawSettings(t.settingsAfterwards()));
}

TEST_F(SyncInteractive, MergeKeyRunsTheMergeProgramAndAsksBeforeCommitting) {
  ConflictPair r;
  Terminal t(r, {"-merge", "Name f -> { cat CURRENT1; cat CURRENT2; } > NEW"});
  // The merge preference makes merging the proposal; "m" chooses it explicitly.
  ASSERT_TRUE(t.waitFor("changed  <-M-> changed    f  ["));
  t.type("m");
  ASSERT_TRUE(t.waitFor("m\nnew file ---->            g  [f] "));
  t.press("Enter");
  ASSERT_TRUE(t.proceed("y"));
  ASSERT_TRUE(t.waitFor("Commit results of merge? "));
  t.type("y");
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(TestSupport::readFile(r.a + "/f"), "AB");
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "AB");
  EXPECT_EQ(TestSupport::readFile(r.b + "/g"), "new");
  // The next run finds both replicas and archives agreeing.
  auto again = r.sync({"-batch"});
  EXPECT_TRUE(contains(again.out + again.err, "Nothing to do")) << again.out << again.err;
}

// The profile of the README's "Backups and merging", as a new user would copy it.
TEST_F(SyncInteractive, ReadmeMergeProfileMergesWithTheLastSynchronizedVersion) {
  if (std::system("command -v diff3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs diff3 (diffutils)";
  Replicas r;
  r.write(r.prog + "/default.prf",
          "backupcurrent = Name *.txt\nmerge = Name *.txt -> diff3 -m CURRENT1 CURRENTARCHOPT CURRENT2 > NEW\n");
  r.write(r.a + "/f.txt", "1\n2\n3\n");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  r.write(r.a + "/f.txt", "one\n2\n3\n");
  r.write(r.b + "/f.txt", "1\n2\nthree\n");
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("changed  <-M-> changed    f.txt  ["));
  t.press("Enter");
  ASSERT_TRUE(t.proceed("y"));
  ASSERT_TRUE(t.waitFor("Commit results of merge? "));
  t.type("y");
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(TestSupport::readFile(r.a + "/f.txt"), "one\n2\nthree\n");
  EXPECT_EQ(TestSupport::readFile(r.b + "/f.txt"), "one\n2\nthree\n");
}

// A merge program that never ends is stopped by the interrupt key; nothing changes.
TEST_F(SyncInteractive, TheInterruptKeyEndsAHangingMergeProgram) {
  ConflictPair r;
  Terminal t(r, {"-merge", "Name f -> echo started; sleep 60; cat CURRENT1 > NEW"});
  ASSERT_TRUE(t.waitFor("changed  <-M-> changed    f  ["));
  t.press("Enter");
  ASSERT_TRUE(t.waitFor("g  [f] "));
  t.type("/");
  ASSERT_TRUE(t.proceed("y"));
  ASSERT_TRUE(t.waitFor("[BGN] Merging f"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.press("C-c");
  std::optional<int> code = t.exitCode();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(TestSupport::readFile(r.a + "/f"), "A");
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "B");
  for (const auto& e : fs::directory_iterator(r.a))
    EXPECT_FALSE(contains(e.path().filename().string(), ".dupliamerge")) << e.path();
}

TEST_F(SyncInteractive, DiffKeyShowsTheDifferencesThroughThePager) {
  ConflictPair r;
  std::string paged = r.dir / "paged";
  Terminal t(r, {}, "", "cat > " + shellQuote(paged));
  ASSERT_TRUE(t.waitFor("changed  <-?-> changed    f  [] "));
  t.type("d");
  ASSERT_TRUE(t.waitFor("changed  <-?-> changed    f  [] ", 2));
  std::string text = TestSupport::readFile(paged);
  EXPECT_TRUE(contains(text, "\ndiff -u '" + r.a + "/f' '" + r.b + "/f'\n\n")) << text;
  EXPECT_TRUE(contains(text, "\n-A\n")) << text;
  EXPECT_TRUE(contains(text, "\n+B\n")) << text;
  t.type("q");
  EXPECT_EQ(t.exitCode(), 3);
}

TEST_F(SyncInteractive, ListDetailsAndQuit) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("f  [] "));
  t.type("l");
  ASSERT_TRUE(t.waitFor("new file ---->            g  \n  a            : new file  "));
  t.type("x");
  ASSERT_TRUE(t.waitFor("b            : changed file  ", 2));
  t.type("q");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "B");
  EXPECT_FALSE(fs::exists(r.b + "/g"));
  EXPECT_TRUE(contains(r.log(), "Terminated!\n"));
  EXPECT_FALSE(rawSettings(t.settingsAfterwards()));
}

TEST_F(SyncInteractive, TheInterruptKeyTerminatesAndRestoresTheTerminal) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("f  [] "));
  EXPECT_TRUE(rawSettings(t.paneSettings()));
  t.press("C-c");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "B");
  std::string after = t.settingsAfterwards();
  EXPECT_TRUE(contains(after, "icanon")) << after;
  EXPECT_FALSE(rawSettings(after)) << after;
}

TEST_F(SyncInteractive, IgnoreThisPathGoesIntoTheProfile) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("f  [] "));
  t.type("I");
  ASSERT_TRUE(t.waitFor("  Permanently ignoring this path\n  To un-ignore, edit " + r.prog +
                        "/default.prf and restart duplia\nnew file ---->            g  [f] "));
  t.press("Enter");
  ASSERT_TRUE(t.proceed("y"));
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_TRUE(contains(TestSupport::readFile(r.prog + "/default.prf"), "\nignore = Path {f}\n"));
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "B");
  EXPECT_EQ(TestSupport::readFile(r.b + "/g"), "new");
}

TEST_F(SyncInteractive, NoAtTheQuestionReviewsAgainWithTheChoicesKept) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("f  [] "));
  t.type("<");
  ASSERT_TRUE(t.waitFor("g  [f] "));
  t.type("/");
  ASSERT_TRUE(t.proceed("n"));
  ASSERT_TRUE(t.waitFor("changed  <==== changed    f  [f] "));
  t.press("Enter");
  ASSERT_TRUE(t.waitFor("new file <=?=>            g  [] "));
  t.type(">");
  ASSERT_TRUE(t.proceed("y", 2));
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(TestSupport::readFile(r.a + "/f"), "B");
  EXPECT_EQ(TestSupport::readFile(r.b + "/g"), "new");
}

TEST_F(SyncInteractive, StoppedProgramLeavesASaneTerminalAndResumesRaw) {
  ConflictPair r;
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("f  [] "));
  ASSERT_TRUE(rawSettings(t.paneSettings()));
  pid_t pid = t.pid(), shell = t.panePid();
  t.press("C-z");
  // Stopped: the terminal is back in its ordinary settings.
  EXPECT_TRUE(eventually([&] { return !rawSettings(t.paneSettings()); }));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_EQ(kill(shell, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return rawSettings(t.paneSettings()); }));
  t.type("q");
  EXPECT_EQ(t.exitCode(), 3);
}

// A log file that is a pipe, kept full: the program opens it at start-up, and its
// first line (when propagation starts) blocks until drain() reads it all.
class FullPipe {
 public:
  explicit FullPipe(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    read_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(read_ >= 0 && write_ >= 0);
    // Byte by byte at the end: no room is left for even the shortest line.
    char filler[4096];
    std::fill(std::begin(filler), std::end(filler), '.');
    while (::write(write_, filler, sizeof filler) > 0) {
    }
    while (::write(write_, filler, 1) > 0) {
    }
  }
  ~FullPipe() {
    if (write_ >= 0) ::close(write_);
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }
  const std::string& path() const { return path_; }
  // Reads everything the program writes from now on, until it ends.
  void drain() {
    ::close(write_);
    write_ = -1;
    fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) & ~O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) != 0;) {
        if (n > 0)
          text_.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
          break;
      }
    });
  }
  // What was written after the filler (once the program has ended).
  std::string logged() {
    if (reader_.joinable()) reader_.join();
    size_t start = text_.find_first_not_of('.');
    return start == std::string::npos ? std::string() : text_.substr(start);
  }

 private:
  std::string path_;
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST_F(SyncInteractive, TheInterruptKeyEndsTheRunAlsoWhereNothingWaitsForTheUser) {
  Replicas r;
  r.write(r.a + "/f", "one");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  r.write(r.a + "/f", "two");
  // Writing the log blocks for ever: the log file is a full pipe nobody reads.
  FullPipe log(r.dir / "log.fifo");
  Terminal t(r, {"-batch", "-logfile", log.path()});
  ASSERT_TRUE(t.waitFor("Propagating updates"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.press("C-c");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_EQ(TestSupport::readFile(r.b + "/f"), "one");
}

using Clock = std::chrono::steady_clock;
constexpr auto gracePeriod = std::chrono::seconds(2);

// Names in a directory that are temporary files of this program.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".#", 0) == 0) found.push_back(e.path().filename());
  return found;
}

TEST_F(SyncInteractive, AfterTheInterruptKeyNoFurtherItemStarts) {
  Replicas r;
  r.write(r.a + "/f", "one");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  for (const char* name : {"n1", "n2", "n3", "n4"}) r.write(r.a + "/" + name, name);
  // The key arrives while propagation is held up before its first item, at its
  // first log line.
  FullPipe log(r.dir / "log.fifo");
  Terminal t(r, {"-batch", "-logfile", log.path()});
  ASSERT_TRUE(t.waitFor("Propagating updates"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.press("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point released = Clock::now();
  log.drain();
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_LT(Clock::now() - released, gracePeriod);
  EXPECT_TRUE(t.waitFor("Terminated!"));
  for (const char* name : {"n1", "n2", "n3", "n4"}) { EXPECT_FALSE(fs::exists(r.b + "/" + name)) << name; }
  std::string logged = log.logged();
  EXPECT_FALSE(contains(logged, "[BGN]")) << logged;
  EXPECT_TRUE(contains(logged, "Terminated!\n")) << logged;
  // Ended in order, not by the grace period's alarm: the locks are given back.
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
}

TEST_F(SyncInteractive, TheInterruptKeyStopsARunningCopyAndCommitsNothing) {
  Replicas r;
  r.write(r.a + "/f", "one");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  // One item long enough to be caught in the middle, then items that must not start.
  const int files = 4000;
  std::string block(2048, 'x');
  for (int i = 0; i < files; ++i) r.write(r.a + "/d/f" + std::to_string(i), block);
  for (const char* name : {"e1", "e2", "e3"}) r.write(r.a + "/" + name, name);
  std::map<std::string, fs::file_time_type> archives;
  for (const auto& e : fs::directory_iterator(r.prog))
    if (e.path().filename().string().rfind("ar", 0) == 0) archives[e.path()] = fs::last_write_time(e.path());

  Terminal t(r, {"-batch"});
  bool copying = false;
  for (auto end = Clock::now() + std::chrono::seconds(30); !copying && Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    copying = !temporaries(r.b).empty();
  ASSERT_TRUE(copying) << t.screen();
  t.press("C-c");
  Clock::time_point pressed = Clock::now();
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_LT(Clock::now() - pressed, gracePeriod);
  EXPECT_TRUE(t.waitFor("Terminated!"));
  // The directory is either not there or whole; nothing half-written stays behind.
  EXPECT_EQ(temporaries(r.b), std::vector<std::string>{});
  if (fs::exists(r.b + "/d")) {
    EXPECT_EQ(std::distance(fs::directory_iterator(r.b + "/d"), fs::directory_iterator()), files);
  }
  for (const char* name : {"e1", "e2", "e3"}) { EXPECT_FALSE(fs::exists(r.b + "/" + name)) << name; }
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  for (const auto& [file, time] : archives) { EXPECT_EQ(fs::last_write_time(file), time) << file; }
}

TEST_F(SyncInteractive, ADirectoryThatFailsPartWayStopsOnlyItself) {
  Replicas r;
  r.write(r.a + "/f", "one");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  r.write(r.a + "/d/x", "x");
  r.write(r.a + "/d/y", "y");
  r.write(r.a + "/e", "e");
  Terminal t(r, {});
  ASSERT_TRUE(t.waitFor("d  [f] "));
  // Gone after the scan: copying d fails at x.
  fs::remove(r.a + "/d/x");
  t.press("Enter");
  ASSERT_TRUE(t.waitFor("e  [f] "));
  t.press("Enter");
  ASSERT_TRUE(t.proceed("y"));
  EXPECT_EQ(t.exitCode(), 2);
  EXPECT_TRUE(t.waitFor("Failed [d]: "));
  EXPECT_FALSE(contains(t.screen(), "Failed [e]")) << t.screen();
  EXPECT_EQ(TestSupport::readFile(r.b + "/e"), "e");
  EXPECT_FALSE(fs::exists(r.b + "/d"));
}

TEST_F(SyncInteractive, TheInterruptKeyAtAWarningReleasesTheLocks) {
  Replicas r;
  r.write(r.a + "/f", "new");
  Terminal t(r, {});  // first run: the no-archives warning, asked while the archives are locked
  ASSERT_TRUE(t.waitFor("Press return to continue.[<spc>] "));
  t.press("C-c");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_EQ(r.filesStartingWith("lk"), 0);
  EXPECT_FALSE(fs::exists(r.b + "/f"));
}

TEST_F(SyncInteractive, InsideEmacsTheTerminalIsLeftAlone) {
  ConflictPair r;
  Terminal t(r, {}, "t");
  ASSERT_TRUE(t.waitFor("f  [] "));
  std::string settings = t.paneSettings();
  EXPECT_FALSE(rawSettings(settings)) << settings;
  t.type("q");  // a whole line is read: nothing happens before return
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(contains(t.screen(), "Terminated!"));
  t.press("Enter");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
}

TEST_F(SyncInteractive, RepeatSynchronizesAgainUntilInterrupted) {
  Replicas r;
  r.write(r.a + "/f", "one");
  ASSERT_EQ(r.sync({"-batch"}).exitCode, 0);
  Terminal t(r, {"-repeat", "1"});
  ASSERT_TRUE(t.waitFor("\nSleeping for 1 seconds...\n"));
  r.write(r.a + "/g", "two");
  EXPECT_TRUE(eventually([&] { return fs::exists(r.b + "/g") && TestSupport::readFile(r.b + "/g") == "two"; }))
      << t.screen();
  ASSERT_TRUE(t.waitFor("Sleeping for 1 seconds...", 2));
  t.press("C-c");
  ASSERT_TRUE(t.waitFor("Terminated!"));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_TRUE(contains(r.log(), "Synchronization complete  (1 item transferred, 0 skipped, 0 failures)\n"));
}

}  // namespace
