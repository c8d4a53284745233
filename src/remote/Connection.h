// Connection: one open link to the other host, and the table of open links by host.
//
// Contract:
// - sendRequest's promise holds the reply's result packet, or fails as resultOfReply
//   says (a remote error) or as the link fails ("Lost connection with the server").
// - The table holds at most one connection per host name; `hostConnection` of a host
//   without one is Util::Fatal "Remote.hostConnection".
#pragma once

#include <memory>
#include <string>

#include "remote/Codec.h"
#include "remote/Lwt.h"
#include "startup/Util.h"

namespace Remote {

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends a request with its tagged argument packet.
  virtual Lwt::Promise<Bytes> sendRequest(const std::string& command, Encoded arguments) = 0;
};

void addHostConnection(const std::string& host, std::shared_ptr<Connection> connection);
void removeHostConnection(const std::string& host);
Connection& hostConnection(const std::string& host);

// The connection table as it is now.
Util::Restorer saveConnections();

}  // namespace Remote
