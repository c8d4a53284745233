#include "remote/Server.h"

#include "startup/Util.h"

namespace Remote {

// The wire protocol and connection handling are not built yet; say so instead of
// pretending to serve.
void serveOnStdio() {
  throw Util::Fatal("Server mode is not available in this version of duplia (no wire protocol yet)");
}

void serveOnPort(const std::optional<std::string>&, const std::string&) {
  throw Util::Fatal("Socket server mode is not available in this version of duplia (no wire protocol yet)");
}

}  // namespace Remote
