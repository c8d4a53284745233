/*
 * Opens, negotiates and closes a client's connections to its servers, and runs the server's end of
 * one. canonizeRoot starts a remote shell or a socket, initClientConnection checks the greeting
 * and settles flow control, and the server's answer completes the table entry that canonize looks
 * up later. The table also decides whether a broken stream ends the run, and closeConnections
 * takes descriptors and shell processes from it. initConnect has to run first on both ends,
 * because it creates the preferences and declares the commands they exchange.
 */
#include "remote/Connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "fs/Os.h"
#include "paths/Fspath.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "remote/Terminal.h"
#include "startup/ProjectInfo.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Trace {
// The kinds travel by position.
constexpr auto marshalValues(MessageKind) {
  // Both ends must list the kinds in the same order: moving one changes the position sent for it,
  // and a peer with another order would read a different kind.
  return std::array{MessageKind::MessageKind, MessageKind::StatusMajorKind, MessageKind::StatusMinorKind,
                    MessageKind::LogKind};
}
}  // namespace Trace

namespace Remote {

Prefs::Pref<std::string> sshcmd, rshcmd, sshargs, rshargs, servercmd;
Prefs::Pref<bool> addversionno, killserver;

namespace {

// One open connection and what has to be released with it. The entry is added before the server
// has answered, so a lookup must check that fspath is set before using it.
struct Entry {
  Clroot::CommandLineRoot clroot;
  // Empty until the server has answered; closeConnections then knows that no host name was
  // registered for it.
  std::string host;
  std::optional<::Fspath::Fspath> fspath;  // none until the server has answered
  std::shared_ptr<WireConnection> connection;
  pid_t shell = -1;  // the remote shell's process, when there is one
  // Closed by closeConnections: one descriptor for a socket; for a shell the two pipe ends, plus
  // the session's shellSide if it has one.
  std::vector<int> fds;
};

// Newest first.
std::vector<Entry>& table() {
  static std::vector<Entry> t;
  return t;
}

using WireMessage = std::pair<Trace::MessageKind, std::string>;

// The answer: the server's host name and the root's canonical path there.
ServerCmd<std::optional<std::string>, std::pair<std::string, ::Fspath::Fspath>> canonizeOnServerCmd;
ServerCmd<std::string, void> showWarningOnClientCmd;
ServerCmd<WireMessage, void> forwardMsgToClientCmd;

// received ends with the first wrong byte, and buffered adds what has already arrived after it. A
// login banner "Welcome" fails at its first letter, and the message can still show more of the
// banner.
[[noreturn]] void headerMismatch(const std::string& received, const std::string& buffered) {
  throw Util::Fatal("Received unexpected header from the server:\n expected \"" + escapeBytes(connectionHeader()) +
                    "\" but received \"" + escapeBytes(received + buffered) + "\", \n" + "which differs at \"" +
                    escapeBytes(received) + "\".\n" +
                    "This can happen because you have different versions of Duplia\n"
                    "installed on the client and server machines, or because\n"
                    "your connection is failing and somebody is printing an error\n"
                    "message, or because your remote login shell is printing\n"
                    "something itself before starting Duplia.");
}

bool inTable(const WireConnection* c) {
  for (const Entry& e : table())
    if (e.connection.get() == c) return true;
  return false;
}

// A client's run cannot go on without its server: the connection's failure is raised
// from the event loop itself, so that whatever the run waits for, it ends with it.
void raiseWhenBroken(const std::shared_ptr<WireConnection>& connection, Lwt::Promise<void> broken) {
  // Used as an address to look for in the table and not dereferenced, so the callback need not
  // keep the connection alive.
  const WireConnection* raw = connection.get();
  Lwt::onFinish(broken, [raw, broken] {
    // closeConnections empties the table before it shuts the descriptors, so a break caused by
    // closing ends here silently. A break before the entry is added is left to
    // initClientConnection, which reports it through its own promise.
    if (!inTable(raw)) return;
    std::exception_ptr e = broken.error();
    // The zero-second sleep moves the failure out of this callback and into a later turn of the
    // event loop.
    Lwt::detach(Lwt::bind(Lwt_unix::sleep_for(0.0), [e] { return Lwt::fail<void>(e); }));
  });
}

struct Opened {
  std::shared_ptr<WireConnection> connection;
  pid_t shell = -1;
  std::vector<int> fds;
};

// Starts the remote shell with a pipe in each direction and runs the client handshake over them.
// Until the returned promise succeeds, the descriptors and the process belong to this function,
// which releases them if the handshake fails.
Lwt::Promise<Opened> shellConnection(const Clroot::ShellRoot& r, const std::string& rootName,
                                     const PromptCallback& callback) {
  std::vector<std::string> argv = shellCommand(r.shell, r.host, r.user, r.port);
  Util::debug("remote", [&] {
    std::string joined;
    for (const std::string& w : argv) joined += (joined.empty() ? "" : ", ") + w;
    Util::printMessageText(Util::format("Shell connection: %s (%s)\n", argv.front().c_str(), joined.c_str()));
  });
  int toServer[2], fromServer[2];
  // O_CLOEXEC keeps these ends out of other programs started later; a stray copy of a write end
  // would keep its reader from seeing end of file.
  Util::checkSys(pipe2(toServer, O_CLOEXEC), "pipe");
  if (pipe2(fromServer, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(toServer[0]);
    close(toServer[1]);
    throw Util::Fatal("Cannot start the remote shell: " + Util::systemMessage(e));
  }
  setenv("CYGWIN", "binmode", 1);
  Terminal::Session session;
  try {
    if (callback)
      session = Terminal::startSession(argv.front(), argv, toServer[0], fromServer[1], STDERR_FILENO);
    else
      session.pid = Terminal::startProcess(argv.front(), argv, toServer[0], fromServer[1], STDERR_FILENO);
  } catch (const Util::SystemError& e) {
    // No shell was started, so all four ends are still ours to close.
    for (int fd : {toServer[0], toServer[1], fromServer[0], fromServer[1]}) close(fd);
    throw Util::Fatal(Util::format("Cannot start the remote shell %s: %s", argv.front().c_str(),
                                   Util::systemMessage(e.code()).c_str()));
  }
  // These two ends now belong to the shell. If fromServer[1] stayed open here, reading
  // fromServer[0] would not see end of file after the shell exits.
  close(toServer[0]);
  close(fromServer[1]);
  if (session.terminal) Terminal::answerPrompts(*session.terminal, callback(rootName));
  Opened opened{nullptr, session.pid, {fromServer[0], toServer[1]}};
  if (session.shellSide) opened.fds.push_back(*session.shellSide);
  Lwt::Promise<std::shared_ptr<WireConnection>> init = initClientConnection(fromServer[0], toServer[1]);
  return Lwt::catch_(
      [init, opened]() mutable {
        // opened is captured by value because shellConnection may have returned by the time this
        // runs.
        return Lwt::bind(init, [opened](const std::shared_ptr<WireConnection>& c) mutable {
          opened.connection = c;
          return Lwt::return_(opened);
        });
      },
      [opened](std::exception_ptr e) {
        // Closing comes before waiting: the shell sees the end of its input and can exit, whereas
        // waiting first could block forever with the pipes still open.
        for (int fd : opened.fds) close(fd);
        waitpid(opened.shell, nullptr, 0);
        return Lwt::fail<Opened>(e);
      });
}

Lwt::Promise<Opened> socketConnection(const Clroot::SocketRoot& r) {
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address several times. The family stays
  // unspecified, so both IPv4 and IPv6 addresses can come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &found);
  if (rc != 0 || !found)
    throw Util::Fatal(Util::format("Can't find the IP address of the server (%s:%s)", r.host.c_str(), r.port.c_str()));
  int fd = -1;
  // Tries the addresses in the order given and stops at the first that accepts. If the first
  // refuses and the second accepts, there is one warning and the connection is used.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s >= 0 && connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    // Kept for the warning, since close may change errno.
    int e = errno;
    if (s >= 0) close(s);
    Util::warning(Util::format("Can't connect to server (%s:%s): %s", r.host.c_str(), r.port.c_str(),
                               Util::systemMessage(e).c_str()));
  }
  // Released before the check below, so its throw does not leak the list.
  freeaddrinfo(found);
  if (fd < 0)
    throw Util::Fatal(Util::format("Can't find the IP address of the server (%s:%s)", r.host.c_str(), r.port.c_str()));
  // One descriptor serves both directions and is listed once, so that it is closed once. The -1
  // says there is no process to wait for.
  Opened opened{nullptr, -1, {fd}};
  Lwt::Promise<std::shared_ptr<WireConnection>> init = initClientConnection(fd, fd);
  return Lwt::catch_(
      [init, opened]() mutable {
        return Lwt::bind(init, [opened](const std::shared_ptr<WireConnection>& c) mutable {
          opened.connection = c;
          return Lwt::return_(opened);
        });
      },
      [fd](std::exception_ptr e) {
        close(fd);
        return Lwt::fail<Opened>(e);
      });
}

// Runs a request to the client to its end: a server message must be shown before the
// server goes on.
template <class T>
void waitForClient(Lwt::Promise<T> p) {
  try {
    // Turns the event loop from inside the caller, so other pending work may run before a warning
    // or message call returns.
    Lwt_unix::run_until_resolved(p);
  } catch (const Util::Fatal&) {
    // The client has gone; the receiving loop reports it.
  }
}

}  // namespace

// The server sends this line first and the client compares it byte by byte, so ends with different
// major versions part before a command is exchanged.
std::string connectionHeader() { return std::string("Duplia ") + ProjectInfo::programMajorVersion + "\n"; }

// Builds the argument list for the remote shell. With ssh, user u, port 22, host h and the default
// sshcmd, the words begin ssh -l u -p 22 h -e none, followed by the extra arguments and the server
// command.
std::vector<std::string> shellCommand(const std::string& shell, const std::string& host,
                                      const std::optional<std::string>& user,
                                      const std::optional<std::string>& port) {
  std::string command = servercmd.get().empty() ? ProjectInfo::programName : servercmd.get();
  if (addversionno.get()) command += std::string("-") + ProjectInfo::programMajorVersion;
  command += " -server";
  // A shell other than ssh or rsh is taken as the program to run itself, and gets no extra
  // arguments.
  std::string program = shell == "ssh" ? sshcmd.get() : shell == "rsh" ? rshcmd.get() : shell;
  std::string extra = shell == "ssh" ? sshargs.get() : shell == "rsh" ? rshargs.get() : "";
  std::vector<std::string> parts{program};
  if (user) {
    parts.push_back("-l");
    parts.push_back(*user);
  }
  if (port) {
    parts.push_back("-p");
    parts.push_back(*port);
  }
  parts.push_back(host);
  // Turns off ssh's escape character, which could otherwise act on bytes of the binary stream.
  if (shell == "ssh") parts.push_back("-e none");
  parts.push_back(extra);
  parts.push_back(command);
  // Splitting at spaces lets one preference carry several arguments: sshargs set to "-C -v" gives
  // two words.
  std::vector<std::string> words;
  for (const std::string& p : parts)
    for (std::string& w : Util::splitIntoWords(p, ' ')) words.push_back(std::move(w));
  return words;
}

Lwt::Promise<std::shared_ptr<WireConnection>> initClientConnection(int inFd, int outFd) {
  std::shared_ptr<WireConnection> connection = WireConnection::create(inFd, outFd, false);
  const std::string expected = connectionHeader();
  std::string received;
  for (char want : expected) {
    char c = 0;
    // Reading one byte at a time finds a mismatch at once. A request for the whole header could
    // wait forever when a shell prints a shorter message and then stays silent.
    Lwt::Promise<void> got = connection->grab(&c, 1);
    co_await got;
    received += c;
    if (c != want) headerMismatch(received, connection->buffered());
  }
  // Started after the greeting has been consumed, or the reader would take its bytes for a
  // message.
  Lwt::Promise<void> broken = connection->startReader();
  raiseWhenBroken(connection, broken);
  // The connection is in nobody's table yet: a stream that breaks now must fail this
  // start-up itself, or the negotiation would wait forever.
  Lwt::Promise<void> negotiated = negotiateFlowControl(connection);
  // Finishes with whichever comes first, the negotiation or the break of the stream.
  Lwt::Promise<void> settled = Lwt::wait<void>();
  auto settle = [settled](const Lwt::Promise<void>& p) {
    // The second of the two promises to finish also gets here and must be ignored, because a
    // promise can be settled once. In a normal run that is broken, long after start-up.
    if (!settled.isSleeping()) return;
    if (p.isFailed())
      Lwt::wakeup_exn(settled, p.error());
    else
      Lwt::wakeup(settled);
  };
  Lwt::onFinish(negotiated, [settle, negotiated] { settle(negotiated); });
  Lwt::onFinish(broken, [settle, broken] { settle(broken); });
  co_await settled;
  co_return connection;
}

// Gives the canonical form of a root, connecting to its server if necessary. The parameters are
// taken by value because the coroutine still uses them after it has been suspended, when a
// caller's own objects may be gone.
Lwt::Promise<Common::Root> canonizeRoot(std::string rootName, Clroot::CommandLineRoot root, PromptCallback callback) {
  if (const auto* local = std::get_if<Clroot::LocalRoot>(&root)) {
    Common::Root r{Common::Local{}, ::Fspath::canonicalize(local->path)};
    registerServedRoot(r.fspath);
    co_return r;
  }
  // An entry whose server has answered is reused, so asking again for the same root opens no
  // second connection.
  for (const Entry& e : table())
    if (e.clroot == root && e.fspath) co_return Common::Root{Common::RemoteHost{e.host}, *e.fspath};
  Lwt::Promise<Opened> opening;
  std::optional<std::string> path;
  // This covers system errors thrown while the connection is being started; a later failure
  // arrives through the co_await on opening.
  try {
    if (const auto* shell = std::get_if<Clroot::ShellRoot>(&root)) {
      path = shell->path;
      opening = shellConnection(*shell, rootName, callback);
    } else {
      const auto& socket = std::get<Clroot::SocketRoot>(root);
      path = socket.path;
      opening = socketConnection(socket);
    }
  } catch (const Util::SystemError&) {
    Util::convertCurrentError("canonizeRoot", Util::ErrorKind::FatalKind);
  }
  Opened opened = co_await opening;
  // In the table before the first request, so that a broken stream ends the run.
  table().insert(table().begin(), Entry{root, "", std::nullopt, opened.connection, opened.shell, opened.fds});
  Lwt::Promise<std::pair<std::string, ::Fspath::Fspath>> answer = canonizeOnServerCmd(*opened.connection, path);
  auto [host, fspath] = co_await answer;
  Util::debug("remote", [&] {
    Util::printMessageText(
        Util::format("Root %s is %s on host %s\n", rootName.c_str(), fspath.str().c_str(), host.c_str()));
  });
  // The path comes from the other end of the wire, so it is checked before it is stored. An empty
  // path fails too, as its first character reads as a null byte.
  if (fspath.str()[0] != '/') throw Util::Fatal("The server answered an invalid path for root " + rootName);
  // The entry is looked up again by its connection: while the answer was awaited, another root may
  // have been inserted at the front, which moves the entries and invalidates references to them.
  for (Entry& e : table())
    if (e.connection == opened.connection) {
      e.host = host;
      e.fspath = fspath;
    }
  // Possible only now that the host name is known; closeConnections takes the registration back.
  addHostConnection(host, opened.connection);
  co_return Common::Root{Common::RemoteHost{host}, fspath};
}

// Answers from the table without connecting, so canonizeRoot must have finished for a remote root;
// otherwise this is Fatal. A local root is computed afresh and, unlike in canonizeRoot, not
// registered as served.
Common::Root canonize(const Clroot::CommandLineRoot& root) {
  if (const auto* local = std::get_if<Clroot::LocalRoot>(&root))
    return Common::Root{Common::Local{}, ::Fspath::canonicalize(local->path)};
  for (const Entry& e : table())
    if (e.clroot == root && e.fspath && !e.host.empty()) return Common::Root{Common::RemoteHost{e.host}, *e.fspath};
  throw Util::Fatal("Remote.canonize");
}

void closeConnections() {
  // Taken out of the table before a descriptor is touched, so that the breaks caused below are not
  // raised as failures of the run.
  std::vector<Entry> entries = std::move(table());
  table().clear();
  for (Entry& e : entries) {
    if (!e.host.empty()) removeHostConnection(e.host);
    // Ends a socket in both directions even if another process holds a copy of it. On a pipe the
    // call fails without effect, and the close below does the work.
    for (int fd : e.fds) shutdown(fd, SHUT_RDWR);
    for (int fd : e.fds) close(fd);
    // Waits after the close, so the shell has seen its input end. The test matters because waitpid
    // with -1 would wait for an arbitrary child.
    if (e.shell > 0) waitpid(e.shell, nullptr, 0);
  }
}

// Serves one client from the greeting until its stream ends. While it runs, warnings and trace
// messages go to that client.
void serve(int inFd, int outFd) {
  Trace::runningAsServer = true;
  std::shared_ptr<WireConnection> connection = WireConnection::create(inFd, outFd, true);
  // Queued before the hooks are set and the reader starts, because the client expects these to be
  // the first bytes on the stream.
  connection->enqueueMessage({chunkOf(connectionHeader())});
  // The hook holds a reference to the connection, so it has to be cleared when the client leaves,
  // as does the forwarder below.
  Util::setWarningHook([connection](const std::string& text) {
    waitForClient(showWarningOnClientCmd(*connection, text));
  });
  Trace::messageForwarder = [connection](const Trace::TraceMessage& m) {
    waitForClient(forwardMsgToClientCmd(*connection, WireMessage(m.kind, m.text)));
  };
  Lwt::Promise<void> broken = connection->startReader();
  try {
    Lwt_unix::run_until_resolved(broken);
  } catch (const Util::Fatal& f) {
    // Cleared before the rethrow, so that reporting the error does not try to reach the client
    // that was lost.
    Trace::messageForwarder = nullptr;
    Util::setWarningHook(nullptr);
    // A client that leaves shows up as this failure and is the ordinary end of a session. It is
    // recognised by its exact text, so the wording must stay the same where it is thrown.
    if (f.text() != "Lost connection with the server") throw;
    Util::debug("remote", [] { Util::printMessageText("Connection closed by the client\n"); });
  }
  Trace::messageForwarder = nullptr;
  Util::setWarningHook(nullptr);
  // Nothing of this client may reach the descriptor once it is reused for the next.
  for (int i = 0; i < 1000 && connection->writerBusy(); ++i) Lwt_unix::detail::turn();
}

void initConnect() {
  const std::string n = ProjectInfo::programName;
  sshcmd = Prefs::createString("sshcmd", "ssh", "path to the ssh executable",
                               "This preference can be used to explicitly set the name of the ssh executable "
                               "(e.g., giving a full path name), if necessary.");
  rshcmd = Prefs::createString("rshcmd", "rsh", "*path to the rsh executable",
                               "This preference can be used to explicitly set the name of the rsh executable "
                               "(e.g., giving a full path name), if necessary.");
  sshargs = Prefs::createString("sshargs", "", "other arguments (if any) for remote shell command",
                                "The string value of this preference will be passed as additional arguments "
                                "(besides the host name and the name of the " + n +
                                    " executable on the remote system) to the ssh command used to invoke the "
                                    "server.");
  rshargs = Prefs::createString("rshargs", "", "*other arguments (if any) for remote shell command",
                                "The string value of this preference will be passed as additional arguments "
                                "(besides the host name and the name of the " + n +
                                    " executable on the remote system) to the rsh command used to invoke the "
                                    "server.");
  // Left empty, it makes shellCommand use the program's own name.
  servercmd = Prefs::createString("servercmd", "", "name of " + n + " executable on remote server",
                                  "This preference can be used to explicitly set the name of the " + n +
                                      " executable on the remote server (e.g., giving a full path name), if "
                                      "necessary; it may carry arguments, separated by spaces.");
  addversionno = Prefs::createBool("addversionno", false,
                                   "add version number to name of " + n + " executable on server",
                                   "When this flag is set to true, " + n + " will use " + n + "-" +
                                       ProjectInfo::programMajorVersion + " instead of just " + n +
                                       " as the remote server command. This allows multiple binaries for "
                                       "different versions to coexist conveniently on the same server.");
  killserver = Prefs::createBool("killserver", false, "kill server when done (even when using sockets)",
                                 "When set to true, this flag causes " + n +
                                     " to kill the remote server process when the synchronization is finished; "
                                     "a server listening on a socket stops after its client instead of waiting "
                                     "for the next one.");
  Prefs::addAlias(killserver, "killServer");

  // The handlers run on the end that receives the command: this one on the server, the next two on
  // the client. The names identify the commands, so both ends must declare the same ones.
  canonizeOnServerCmd = declareServerCmd<std::optional<std::string>, std::pair<std::string, ::Fspath::Fspath>>(
      "canonizeOnServer", [](Connection&, std::optional<std::string> path) {
        ::Fspath::Fspath canonical = ::Fspath::canonicalize(path);
        // Registered before the answer leaves, so the root is already known when the client's next
        // request arrives.
        registerServedRoot(canonical);
        return Lwt::return_(std::pair<std::string, ::Fspath::Fspath>(Os::localHostName(), std::move(canonical)));
      });
  showWarningOnClientCmd = declareServerCmd<std::string, void>("showWarningOnClient", [](Connection&, std::string text) {
    // The reply follows once the warning has been shown, which is what keeps the server waiting in
    // waitForClient until then.
    Util::warning(text);
    return Lwt::return_();
  });
  forwardMsgToClientCmd = declareServerCmd<WireMessage, void>("forwardMsgToClient", [](Connection&, WireMessage m) {
    Trace::displayMessage(Trace::TraceMessage{m.first, m.second});
    return Lwt::return_();
  });
}

}  // namespace Remote
