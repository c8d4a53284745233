// The server roles of the executable: serving one client over standard input and
// output (started by a remote shell), or clients over TCP one after the other.
#pragma once

#include <optional>
#include <string>

namespace Remote {

// Changes into $HOME first (says so when it is unset) and serves until the client
// goes away.
void serveOnStdio();
// Binds to host when given; otherwise to the loopback address only, since the
// connection is not authenticated, and says so. Serves clients one at a time until
// one of them has set killserver.
void serveOnPort(const std::optional<std::string>& host, const std::string& port);

}  // namespace Remote
