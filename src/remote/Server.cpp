/*
 * Runs serve either over the process's standard descriptors or on connections accepted from a
 * listening socket. serve takes one descriptor to read and one to write; a socket is passed as
 * both. On a port, the next connection is accepted only after the previous one has been closed.
 */
#include "remote/Server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fs/Os.h"
#include "remote/Connect.h"
#include "startup/Util.h"

namespace Remote {

void serveOnStdio() {
  std::optional<std::string> home = Util::getenvOpt("HOME");
  if (!home)
    Util::printMessageText("Environment variable HOME unbound: executing server in current directory\n");
  else if (chdir(home->c_str()) != 0)
    Util::throwSystemError("chdir", *home);
  // The wire gets descriptors of its own; standard output then goes to standard
  // error, so that nothing printed by mistake can corrupt the stream.
  int in = Util::checkSys(fcntl(0, F_DUPFD_CLOEXEC, 3), "dup");
  // Has to come before the dup2 below, which replaces descriptor 1. The minimum of 3 keeps both
  // copies clear of the standard descriptors.
  int out = Util::checkSys(fcntl(1, F_DUPFD_CLOEXEC, 3), "dup");
  Util::checkSys(dup2(2, 1), "dup2");
  // With /dev/null as descriptor 0, a stray read gets end of file instead of taking bytes from the
  // wire. If it cannot be opened, descriptor 0 stays as it was.
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, 0);
    close(devnull);
  }
  serve(in, out);
}

void serveOnPort(const std::optional<std::string>& host, const std::string& port) {
  Util::convertErrorsToFatal("waiting on port", [&] {
    // No authentication happens on this port: only an explicit -host opens it to
    // other machines.
    std::string bindHost = host && !host->empty() ? *host : "127.0.0.1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(bindHost.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found)
      throw Util::Fatal(Util::format("Can't find host (%s:%s)", bindHost.c_str(), port.c_str()));
    int listener = -1;
    // Addresses are tried in the order of the list, and the first that binds and listens is used.
    // A failed one only gives a warning; it is fatal when none is left.
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
      int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      int one = 1;
      if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 1) == 0) {
        listener = s;
        break;
      }
      // Saved first, because close may change errno.
      int e = errno;
      if (s >= 0) close(s);
      Util::warning(Util::format("Can't bind to host (%s:%s): %s", bindHost.c_str(), port.c_str(),
                                 Util::systemMessage(e).c_str()));
    }
    freeaddrinfo(found);
    if (listener < 0) throw Util::Fatal(Util::format("Can't find host (%s:%s)", bindHost.c_str(), port.c_str()));
    Util::printMessageText("server started\n");
    if (!host || host->empty())
      Util::printMessageText(Util::format("Listening on %s port %s only; start the server with -host to accept "
                                          "connections from other machines (anyone who can reach the port can "
                                          "then use this server's files)\n",
                                          bindHost.c_str(), port.c_str()));
    for (;;) {
      int client = Os::acceptRetrying(listener);
      int one = 1;
      Util::checkSys(setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), "setsockopt");
      // A Fatal goes on to the closing below and the next client; any other exception closes the
      // client and leaves the loop.
      try {
        serve(client, client);
      } catch (const Util::Fatal& f) {
        // One client that broke the protocol does not end the service for the next.
        Util::printMessageText("Connection with the client ended: " + f.text() + "\n");
      } catch (...) {
        shutdown(client, SHUT_RDWR);
        close(client);
        throw;
      }
      shutdown(client, SHUT_RDWR);
      close(client);
      // Also reached after a Fatal, so a client that set killserver and then broke the protocol
      // still stops the server.
      if (killserver.get()) break;
    }
    close(listener);
  });
}

}  // namespace Remote
