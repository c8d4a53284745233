/*
 * Builds and splits the framed messages, and turns error replies into local exceptions. Sending
 * puts the id before the header packet and the argument or result buffers after it; parseMessage
 * walks the same layout with one cursor, and resultOfReply takes the header and packet so
 * obtained. Both directions share one header codec, while the id counter is separate, process-wide
 * state with no locking.
 */
#include "remote/Message.h"

#include <stdexcept>

namespace Remote {

namespace {

const TaggedCodec<Header>& headerCodec() {
  static const TaggedCodec<Header> codec{"rsp", defaultCodec<Header>()};
  return codec;
}

int messageIdCounter = 1;

}  // namespace

int newMessageId() {
  // The counter holds the last id handed out, so the first call gives 2. From 999999999 the next
  // would be 1000000000, which wraps to 2 and so skips 0, the write token's id.
  int next = messageIdCounter + 1;
  if (next >= 1000000000) next = 2;
  messageIdCounter = next;
  return next;
}

void setMessageIdCounterForTests(int counter) { messageIdCounter = counter; }

Encoded requestMessage(int id, const std::string& command, Encoded arguments) {
  Util::debug("remote_emit", [&] { Util::printMessage("Sending request (id: %d)\n", id); });
  Encoded e = headerCodec().encodeAfter(littleEndian32(static_cast<uint32_t>(id)), Request{command},
                                        std::move(arguments.buffers));
  // Only the buffers were handed to encodeAfter, so their byte count is added here; the move left
  // arguments.length intact.
  e.length += arguments.length;
  return e;
}

Encoded replyMessage(int id, const Reply& reply) {
  BufferList rest;
  size_t restLength = 0;
  if (std::holds_alternative<Result>(reply.header)) {
    Util::debug("remote", [&] { Util::printMessage("Sending result (id: %d)\n", id); });
    rest = reply.result.buffers;
    restLength = reply.result.length;
  } else if (std::holds_alternative<TransientError>(reply.header)) {
    Util::debug("remote", [&] { Util::printMessage("Sending transient exception (id: %d)\n", id); });
  } else if (std::holds_alternative<FatalError>(reply.header)) {
    Util::debug("remote", [&] { Util::printMessage("Sending fatal exception (id: %d)\n", id); });
  } else {
    throw std::logic_error("a reply cannot carry a request header");
  }
  Encoded e = headerCodec().encodeAfter(littleEndian32(static_cast<uint32_t>(id)), reply.header, std::move(rest));
  e.length += restLength;
  return e;
}

Message parseMessage(const std::string& bytes) {
  size_t pos = 0;
  auto need = [&](size_t n) {
    // Since pos never passes the end, the subtraction cannot wrap, whereas pos + n could overflow
    // for a huge length.
    if (bytes.size() - pos < n) throw Util::Fatal("Remote: message cut short");
  };
  auto packet = [&] {
    need(4);
    uint32_t length = readLittleEndian32(bytes, pos);
    pos += 4;
    if (length == 0) throw Util::Fatal("Remote: empty packet");
    need(length);
    Bytes p = std::make_shared<const std::string>(bytes.substr(pos, length));
    pos += length;
    return p;
  };
  need(4);
  Message m;
  m.id = static_cast<int>(readLittleEndian32(bytes, 0));
  pos = 4;
  if (m.id == 0) throw Util::Fatal("Remote: a write token is not a message");
  m.header = headerCodec().decode(packet());
  // Error headers carry their text themselves, so a second packet after one is left unread and
  // fails the trailing bytes check.
  if (std::holds_alternative<Result>(m.header) || std::holds_alternative<Request>(m.header)) m.packet = packet();
  if (pos != bytes.size()) throw Util::Fatal("Remote: trailing bytes after a message");
  return m;
}

Header decodeHeader(std::string_view packet) {
  const TaggedCodec<Header>& codec = headerCodec();
  checkTag(codec.tag, packet);
  return Marshal::decode<Header>(packet, codec.tag.size());
}

Bytes resultOfReply(const Header& header, Bytes packet) {
  if (std::holds_alternative<Result>(header)) return packet;
  if (auto* t = std::get_if<TransientError>(&header)) throw Util::Transient(t->text);
  if (auto* f = std::get_if<FatalError>(&header)) throw Util::Fatal("Server: " + f->text);
  throw std::logic_error("a request is not a reply");
}

Util::Restorer saveMessageIds() {
  // The counter is copied when saveMessageIds is called, so later ids do not alter it.
  return [saved = messageIdCounter] { messageIdCounter = saved; };
}

void initMessage() { registerTag("rsp"); }

}  // namespace Remote
