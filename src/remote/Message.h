// Message: the whole messages two hosts exchange, as bytes: a request naming a command,
// or a reply (a result, a transient error, a fatal error) to the request of one id.
//
// Contract:
// - A message is a 4-byte little-endian id, the header packet under the tag "rsp", then
//   the argument or result packet when there is one. Request ids are shared by every
//   connection: 2, 3, ... 999999999, then 2 again.
// - parseMessage refuses (Util::Fatal) a message that is cut short, has an empty
//   packet, trailing bytes, or the write token's id 0.
// - resultOfReply turns a remote error into this side's exception: Transient with its
//   text unchanged, Fatal with "Server: " before it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "remote/Codec.h"
#include "startup/Util.h"

namespace Remote {

// The header of every message: a reply's outcome, or a request's command name.
struct Result {
  bool operator==(const Result&) const = default;
};
struct TransientError {
  std::string text;
  auto fields() { return std::tie(text); }
  auto fields() const { return std::tie(text); }
  bool operator==(const TransientError&) const = default;
};
struct FatalError {
  std::string text;
  auto fields() { return std::tie(text); }
  auto fields() const { return std::tie(text); }
  bool operator==(const FatalError&) const = default;
};
struct Request {
  std::string name;
  auto fields() { return std::tie(name); }
  auto fields() const { return std::tie(name); }
  bool operator==(const Request&) const = default;
};
using Header = std::variant<Result, TransientError, FatalError, Request>;

// The outcome of running a request: the header to answer with and, for a normal
// result, the tagged result packet.
struct Reply {
  Header header;
  Encoded result;
};

int newMessageId();
void setMessageIdCounterForTests(int counter);

// A whole message: 4-byte little-endian id, the "rsp" header packet, then the
// argument or result packet when there is one.
Encoded requestMessage(int id, const std::string& command, Encoded arguments);
Encoded replyMessage(int id, const Reply& reply);

// A message split into its parts; the packets are payloads (tag and value, without
// their length).
struct Message {
  int id;
  Header header;
  Bytes packet;  // request arguments or normal result; empty otherwise
};
Message parseMessage(const std::string& bytes);
// The header packet's value; Fatal when it is not one.
Header decodeHeader(std::string_view packet);

// The client side of a reply: the result packet, or the remote error as this side's
// exception.
Bytes resultOfReply(const Header& header, Bytes packet);

// The message id counter as it is now.
Util::Restorer saveMessageIds();

// Registers the header's tag (module initialisation).
void initMessage();

}  // namespace Remote
