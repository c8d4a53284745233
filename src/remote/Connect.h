// Connect: reaching the server of a remote root. The client starts the server through
// a remote shell (its standard input and output become the connection) or connects
// to a server listening on a TCP port; the server announces itself with a header line
// and the client checks it before anything else crosses.
//
// Contract:
// - canonizeRoot opens at most one connection per distinct command-line root and
//   returns the root as the server names it (its host name and canonical path); the
//   connection is then found by that host name (Remote::hostConnection).
// - A connection whose stream breaks ends the client's run: the failure ("Lost
//   connection with the server", or a protocol error) is raised from the event loop.
// - A header that differs from "Duplia 2.17\n" is Fatal with the text that shows what
//   came instead; a remote shell that cannot start the server ends the same way or
//   with "Lost connection with the server".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "remote/Lwt.h"
#include "remote/Terminal.h"
#include "remote/Wire.h"
#include "startup/Clroot.h"
#include "startup/Prefs.h"

namespace Remote {

extern Prefs::Pref<std::string> sshcmd, rshcmd, sshargs, rshargs, servercmd;
extern Prefs::Pref<bool> addversionno, killserver;

// The header line every server sends first.
std::string connectionHeader();

// Given a root's name, the handler that answers what its remote shell asks on its
// terminal (a password, ...); the shell then runs inside a pseudo-terminal. Without a
// callback remote shells are plain children.
using PromptCallback = Terminal::PromptCallback;

// The argument vector that starts the server through a remote shell.
std::vector<std::string> shellCommand(const std::string& shell, const std::string& host,
                                      const std::optional<std::string>& user,
                                      const std::optional<std::string>& port);

// Checks the header on a fresh client connection, starts its receiving loop and
// negotiates flow control. The descriptors stay the caller's.
Lwt::Promise<std::shared_ptr<WireConnection>> initClientConnection(int inFd, int outFd);

Lwt::Promise<Common::Root> canonizeRoot(std::string rootName, Clroot::CommandLineRoot root,
                                        PromptCallback callback);
// The canonical root of a command-line root that canonizeRoot has connected;
// Fatal "Remote.canonize" for a remote root it has not.
Common::Root canonize(const Clroot::CommandLineRoot& root);

// Ends every connection canonizeRoot opened: the streams are shut, remote shells
// reaped, and their failures no longer end the run.
void closeConnections();

// Server side: serves one client on these descriptors until it goes away.
void serve(int inFd, int outFd);

void initConnect();

}  // namespace Remote
