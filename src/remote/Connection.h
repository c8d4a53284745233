// Connection: one open link to the other host, and the table of open links by host.
//
// Contract:
// - sendRequest's promise holds the reply's result packet, or fails as resultOfReply
//   says (a remote error) or as the link fails ("Lost connection with the server").
// - The table holds at most one connection per host name; `hostConnection` of a host
//   without one is Util::Fatal "Remote.hostConnection".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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

  // Tells connections apart for the life of the process: a new connection may take the
  // address of one that has ended, and must not inherit what was kept for it.
  const std::uint64_t serial = nextSerial();

  // What a module keeps between the peer's requests on this link (one T per link,
  // made on first use): it ends with the link, so nothing kept for one peer serves
  // the next.
  template <class T>
  T& kept() {
    static const char tag = 0;
    std::shared_ptr<void>& slot = kept_[&tag];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::map<const void*, std::shared_ptr<void>> kept_;

  static std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};

void addHostConnection(const std::string& host, std::shared_ptr<Connection> connection);
void removeHostConnection(const std::string& host);
Connection& hostConnection(const std::string& host);

// The connection table as it is now.
Util::Restorer saveConnections();

}  // namespace Remote
