// The server roles of the executable: serving one client over standard input and
// output (started by a remote shell), or over TCP.
#pragma once

#include <optional>
#include <string>

namespace Remote {

void serveOnStdio();
// Binds to host when given; otherwise to the loopback address only, since the
// connection is not authenticated.
void serveOnPort(const std::optional<std::string>& host, const std::string& port);

}  // namespace Remote
