// Real processes for remote runs: a server host (its own HOME and DUPLIA), a socket
// server started and stopped by pid, a fake remote shell, and a real sshd on loopback.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/SyncSupport.h"
#include "support/TestSupport.h"

extern char** environ;

namespace RemoteSupport {

namespace fs = std::filesystem;

// A TCP socket bound to a port of loopback that the system chose, and that port.
inline int boundLoopbackSocket(int& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A port nobody listens on right now.
inline int freePort() {
  int port = 0;
  close(boundLoopbackSocket(port));
  return port;
}

inline std::vector<std::string> mergedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  for (const std::string& e : env) {
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(out, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    out.push_back(e);
  }
  return out;
}

// A background process with its output in a file; killed and reaped at the end.
class Process {
 public:
  Process(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& outFile) {
    std::vector<std::string> envs = mergedEnv(env);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status once it has ended by itself within the time, else -1.
  int waitExit(double seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline bool waitFor(const std::function<bool()>& ready, double seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string fileText(const std::string& path) {
  return fs::exists(path) ? TestSupport::readFile(path) : std::string();
}

inline void writeScript(const std::string& path, const std::string& body) {
  TestSupport::writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Two hosts in one directory: the client's replicas and home (SyncSupport::Replicas)
// and a server home of its own, so that each side keeps its own archives.
struct Hosts : SyncSupport::Replicas {
  Hosts() : serverHome(dir / "serverhome"), serverProg(dir / "serverhome/.duplia") {
    fs::create_directories(serverProg);
  }
  const std::string serverHome, serverProg;
  std::vector<std::string> serverEnv() const {
    return {"HOME=" + serverHome, "DUPLIA=" + serverProg, "DUPLIALOCALHOSTNAME=serverhost"};
  }
  std::vector<std::string> clientEnv() const { return env({"DUPLIALOCALHOSTNAME=clienthost"}); }
  // The server command of a remote shell: the server host's environment, as a login
  // there would give it, then the program.
  std::string serverCommand() const {
    std::string cmd = "env";
    for (const std::string& e : serverEnv()) cmd += " " + e;
    return cmd + " " + DUPLIA_BINARY;
  }
  int serverArchives() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(serverProg))
      if (e.path().filename().string().rfind("ar", 0) == 0) ++n;
    return n;
  }
  // A remote shell that runs its last words (the server command) here with the
  // server's environment; `before` runs first (to print a banner, ...).
  std::string fakeShell(const std::string& before = "") const {
    std::string path = dir / "fakessh";
    std::string envs;
    for (const std::string& e : serverEnv()) envs += " '" + e + "'";
    writeScript(path, "echo \"$@\" >> '" + (dir / "shell.args") + "'\n" + before +
                          "while [ $# -gt 2 ]; do shift; done\nexec env" + envs + " \"$@\"\n");
    return path;
  }
  TestSupport::RunResult client(const std::vector<std::string>& args) const {
    return TestSupport::runDuplia(args, clientEnv());
  }
};

// A socket server of the given host, started by pid, stopped by pid.
struct SocketServer {
  int port = freePort();
  std::string out;
  std::unique_ptr<Process> process;
  SocketServer(const Hosts& h, std::vector<std::string> extra = {}) : out(h.dir / ("server" + std::to_string(port) + ".out")) {
    std::vector<std::string> args = {DUPLIA_BINARY, "-socket", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<Process>(args, h.serverEnv(), out);
    EXPECT_TRUE(waitFor([&] { return SyncSupport::contains(fileText(out), "server started\n"); })) << fileText(out);
  }
  std::string root(const std::string& path) const { return "socket://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

}  // namespace RemoteSupport

namespace RemoteSupport {

// A real OpenSSH server on loopback with keys and configuration of its own, started
// by the test and stopped by its pid. `why` tells what is missing when it cannot run.
struct Sshd {
  std::string why;
  int port = freePort();
  std::string key, sshargs;
  std::unique_ptr<Process> process;

  explicit Sshd(const std::string& dir) {
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh") || !fs::exists("/usr/bin/ssh-keygen")) {
      why = "openssh-server and openssh-client are not installed (.ci/run installs them)";
      return;
    }
    std::string d = dir + "/sshd";
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
    // sshd refuses to start without its privilege-separation directory.
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    key = d + "/client_key";
    std::string hostKey = d + "/host_key";
    for (const std::string& k : {key, hostKey})
      if (std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f '" + k + "' >/dev/null 2>&1").c_str()) != 0) {
        why = "ssh-keygen failed";
        return;
      }
    fs::copy_file(key + ".pub", d + "/authorized_keys");
    std::string config = d + "/sshd_config";
    TestSupport::writeFile(config, "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + hostKey +
                                       "\nAuthorizedKeysFile " + d + "/authorized_keys\nStrictModes no\n"
                                       "PermitRootLogin yes\nPasswordAuthentication no\nUsePAM no\n"
                                       "PidFile " + d + "/sshd.pid\n");
    process = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config},
                                        std::vector<std::string>{}, d + "/sshd.log");
    bool up = waitFor([&] { return contains(fileText(d + "/sshd.log"), "Server listening"); }, 10);
    if (!up) {
      why = "sshd did not start: " + fileText(d + "/sshd.log");
      return;
    }
    sshargs = "-p " + std::to_string(port) + " -i " + key +
              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR";
  }
  static bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
};

}  // namespace RemoteSupport

namespace RemoteSupport {

// A TCP relay on loopback between one client and a server port, whose connection the
// test can cut at any moment (both sockets closed at once).
class CuttableRelay {
 public:
  explicit CuttableRelay(int serverPort) : serverPort_(serverPort) {
    listener_ = boundLoopbackSocket(port);
    listen(listener_, 1);
    thread_ = std::thread([this] { relay(); });
  }
  ~CuttableRelay() {
    cut();
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  void cut() { cut_ = true; }
  // The bytes relayed so far, both directions.
  size_t bytes() const { return bytes_; }
  int port = 0;

 private:
  void relay() {
    pollfd l{listener_, POLLIN, 0};
    while (!cut_ && poll(&l, 1, 50) == 0) {
    }
    if (cut_) return;
    int client = accept(listener_, nullptr, nullptr);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) cut_ = true;
    char buf[65536];
    while (!cut_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          cut_ = true;
          break;
        }
        int to = i == 0 ? server : client;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
          bytes_ += static_cast<size_t>(w);
        }
      }
    }
    close(client);
    close(server);
  }
  int serverPort_;
  int listener_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
};

}  // namespace RemoteSupport
