// A test double of a connection: two connected ends that hand whole messages to each
// other at once, byte for byte as the wire would carry them. Requests are dispatched on
// the receiving end (through the program's command registry) and the replies come back
// the same way, so a command runs its remote road without processes or descriptors.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/Codec.h"
#include "remote/Connection.h"
#include "remote/Lwt.h"

namespace TestSupport {

class MemoryConnection : public Remote::Connection, public std::enable_shared_from_this<MemoryConnection> {
 public:
  static std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> makePair();

  Lwt::Promise<Remote::Bytes> sendRequest(const std::string& command, Remote::Encoded arguments) override;

  // Every message this end has sent, in order.
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  void deliver(const std::string& message);
  void send(std::string message);

  std::weak_ptr<MemoryConnection> peer_;
  std::vector<std::string> sent_;
  std::vector<std::pair<int, Lwt::Promise<Remote::Bytes>>> waiting_;
};

}  // namespace TestSupport
