#include "remote/Terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "paths/Rx.h"
#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "startup/Util.h"

extern char** environ;

namespace Terminal {

namespace {

// Both sides of a fresh pseudo-terminal, close-on-exec; none when the system has none
// to give (which is no error: the shell then starts without one).
std::optional<std::pair<int, int>> openPseudoTerminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::nullopt;
  char name[256];
  int slave = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return std::nullopt;
  }
  return std::pair{master, slave};
}

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Puts in, out and err in place as descriptors 0, 1 and 2 and closes the originals.
// Any of them may itself be one of 0, 1, 2: all three move to numbers of at least 3
// first, so none is overwritten before it has been used. Only async-signal-safe calls:
// it runs in a forked child.
bool putStandardDescriptors(int in, int out, int err) noexcept {
  const int given[3] = {in, out, err};
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = fcntl(given[i], F_DUPFD, 3);
    if (high[i] < 0) return false;
  }
  for (int fd : given) close(fd);
  for (int i = 0; i < 3; ++i) {
    if (dup2(high[i], i) < 0) return false;
    close(high[i]);
  }
  return true;
}

// The forked child inside its new session; never returns.
[[noreturn]] void becomeSessionChild(int master, int slave, const char* command, char* const* args, int in, int out,
                                     int err) noexcept {
  close(master);
  termios attributes;
  // The parent ignores broken pipes for itself; the shell gets the usual behaviour.
  signal(SIGPIPE, SIG_DFL);
  if (setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 && tcgetattr(slave, &attributes) == 0) {
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(slave, TCSANOW, &attributes) == 0 && putStandardDescriptors(in, out, err))
      execvp(command, args);
  }
  static const char message[] = "Some error in create_session child\n";
  ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
  _exit(127);
}

Lwt::Promise<void> promptLoop(int terminal, PromptHandler handler) {
  // Closed whichever way the thread ends, also when the handler throws.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{terminal};
  std::vector<char> buffer(10000);
  try {
    for (;;) {
      Lwt::Promise<size_t> reading = Lwt_unix::async_read(terminal, buffer, 0, buffer.size());
      size_t n = co_await reading;
      if (n == 0) break;
      std::string text(buffer.data(), n);
      if (text == "\r\n") continue;
      std::string answer = handler(text) + "\n";
      for (size_t done = 0; done < answer.size();) {
        Lwt::Promise<size_t> writing = Lwt_unix::async_write(terminal, answer, done, answer.size() - done);
        done += co_await writing;
      }
    }
  } catch (const Util::SystemError&) {
    // The shell has closed its terminal (EIO) or it broke: nobody waits for this thread,
    // and the connection succeeds or fails on its own.
  }
}

}  // namespace

pid_t startProcess(const std::string& command, const std::vector<std::string>& argv, int in, int out, int err) {
  // posix_spawn applies the moves in order: a given descriptor among 0-2 that is not
  // already in its place could be overwritten before it is used, so it goes through a
  // number of at least 3 first.
  int given[3] = {in, out, err};
  std::vector<int> detours;
  for (int i = 0; i < 3; ++i)
    if (given[i] < 3 && given[i] != i) {
      int moved = fcntl(given[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        int e = errno;
        for (int fd : detours) close(fd);
        throw Util::SystemError(e, "fcntl", command);
      }
      detours.push_back(moved);
      given[i] = moved;
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, given[i], i);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = argumentVector(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : detours) close(fd);
  if (rc != 0) throw Util::SystemError(rc, "posix_spawn", command);
  return pid;
}

Session startSession(const std::string& command, const std::vector<std::string>& argv, int in, int out, int err) {
  std::optional<std::pair<int, int>> pair = openPseudoTerminal();
  if (!pair) return Session{std::nullopt, std::nullopt, startProcess(command, argv, in, out, err)};
  auto [master, slave] = *pair;
  // Everything the child needs is ready before the fork: it may not allocate.
  std::vector<char*> args = argumentVector(argv);
  pid_t pid = fork();
  if (pid == 0) becomeSessionChild(master, slave, command.c_str(), args.data(), in, out, err);
  if (pid < 0) {
    int e = errno;
    close(slave);
    close(master);
    throw Util::SystemError(e, "fork", command);
  }
  return Session{master, slave, pid};
}

void answerPrompts(int terminal, PromptHandler handler) {
  if (!handler) {
    close(terminal);
    return;
  }
  int flags = fcntl(terminal, F_GETFL);
  if (flags < 0 || fcntl(terminal, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(terminal);
    return;
  }
  Lwt::detach(promptLoop(terminal, std::move(handler)));
}

std::optional<std::string> readTerminalInput(int terminal) {
  char buffer[1024];
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return std::nullopt;
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: every descriptor of the terminal's other side is closed.
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<size_t>(n));
    if (text != "\r\n") return text;
  }
}

bool isPasswordPrompt(std::string_view text) {
  static const Rx::Regexp prompt = Rx::rx(".*assword: ");
  return Rx::matchString(prompt, text);
}

bool isHostKeyQuestion(std::string_view text) {
  // Current ssh puts a carriage return before the question and also offers to type
  // the key's fingerprint: "\rThe authenticity ... (yes/no/[fingerprint])? ".
  static const Rx::Regexp question =
      Rx::rx("\r?The authenticity of host .* continue connecting \\(yes/no(/\\[fingerprint])?\\)\\? ");
  return Rx::matchString(question, text);
}

}  // namespace Terminal
