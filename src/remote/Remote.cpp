#include "remote/Remote.h"

#include "remote/Connect.h"
#include "remote/Wire.h"

#include <algorithm>
#include <map>
#include <set>

namespace Remote {

const char* const tooMuchDataMessage =
    "Trying to transfer too much data in one go.\n"
    "If this happens during update detection, try to\n"
    "synchronize smaller pieces of the replica first\n"
    "using the \"path\" directive.";

namespace {

std::string littleEndian32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

uint32_t readLittleEndian32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The first bytes of a packet as debug output shows them.
std::string preview(const BufferList& buffers, size_t length) {
  std::string head;
  for (const Chunk& c : buffers) {
    if (head.size() >= 10) break;
    head += c.view().substr(0, 10 - head.size());
  }
  std::string out;
  for (unsigned char ch : head) {
    if (ch == '\\' || ch == '\'')
      out += std::string("\\") + static_cast<char>(ch);
    else if (ch >= 0x20 && ch < 0x7F)
      out += static_cast<char>(ch);
    else
      out += Util::format("\\%03d", ch);
  }
  if (length > 10) out += "...";
  return out;
}

std::set<std::string>& tags() {
  static std::set<std::string> t;
  return t;
}

std::map<std::string, ServerHandler>& commands() {
  static std::map<std::string, ServerHandler> c;
  return c;
}

std::vector<std::pair<std::string, std::shared_ptr<Connection>>>& connections() {
  static std::vector<std::pair<std::string, std::shared_ptr<Connection>>> c;
  return c;
}

const TaggedCodec<Header>& headerCodec() {
  static const TaggedCodec<Header> codec{"rsp", defaultCodec<Header>()};
  return codec;
}

int messageIdCounter = 1;

}  // namespace

// ---------------------------------------------------------------- buffers and codecs

Chunk chunkOf(std::string s) {
  size_t n = s.size();
  return Chunk{std::make_shared<const std::string>(std::move(s)), 0, n};
}

std::string flatten(const BufferList& buffers) {
  size_t total = 0;
  for (const Chunk& c : buffers) total += c.length;
  std::string out;
  out.reserve(total);
  for (const Chunk& c : buffers) out += c.view();
  return out;
}

Encoded prepend(Chunk chunk, BufferList rest) {
  Encoded e;
  e.length = chunk.length;
  e.buffers.reserve(rest.size() + 1);
  e.buffers.push_back(std::move(chunk));
  for (Chunk& c : rest) e.buffers.push_back(std::move(c));
  return e;
}

void registerTag(const std::string& tag) {
  if (!tags().insert(tag).second) throw Util::Fatal(Util::format("tag %s is already registered", tag.c_str()));
}

bool tagRegistered(const std::string& tag) { return tags().count(tag) > 0; }

void checkTag(const std::string& tag, std::string_view packet) {
  std::string_view prefix = packet.substr(0, std::min(tag.size(), packet.size()));
  if (prefix != tag)
    throw Util::Fatal(Util::format("[safeUnmarshal] expected %s but got %s", tag.c_str(), std::string(prefix).c_str()));
}

Encoded taggedEncoding(const std::string& tag, Encoded value, BufferList rest) {
  Util::debug("remote_emit", [&] {
    Util::printMessage("send [%s] '%s' %d bytes\n", tag.c_str(), preview(value.buffers, value.length).c_str(),
                       static_cast<int>(value.length));
  });
  size_t payload = tag.size() + value.length;
  if (payload > 0x7FFFFFFF) throw Util::Fatal(tooMuchDataMessage);
  Encoded e;
  e.length = 4 + payload;
  e.buffers.reserve(1 + value.buffers.size() + rest.size());
  e.buffers.push_back(chunkOf(littleEndian32(static_cast<uint32_t>(payload)) + tag));
  for (Chunk& c : value.buffers) e.buffers.push_back(std::move(c));
  for (Chunk& c : rest) e.buffers.push_back(std::move(c));
  return e;
}

// ---------------------------------------------------------------- messages

int newMessageId() {
  int next = messageIdCounter + 1;
  if (next >= 1000000000) next = 2;
  messageIdCounter = next;
  return next;
}

void setMessageIdCounterForTests(int counter) { messageIdCounter = counter; }

Encoded requestMessage(int id, const std::string& command, Encoded arguments) {
  Util::debug("remote_emit", [&] { Util::printMessage("Sending request (id: %d)\n", id); });
  Encoded header = headerCodec().encode(Request{command}, std::move(arguments.buffers));
  Encoded e = prepend(chunkOf(littleEndian32(static_cast<uint32_t>(id))), std::move(header.buffers));
  e.length = 4 + header.length + arguments.length;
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
  Encoded header = headerCodec().encode(reply.header, std::move(rest));
  Encoded e = prepend(chunkOf(littleEndian32(static_cast<uint32_t>(id))), std::move(header.buffers));
  e.length = 4 + header.length + restLength;
  return e;
}

Message parseMessage(const std::string& bytes) {
  size_t pos = 0;
  auto need = [&](size_t n) {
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
  if (std::holds_alternative<Result>(m.header) || std::holds_alternative<Request>(m.header)) m.packet = packet();
  if (pos != bytes.size()) throw Util::Fatal("Remote: trailing bytes after a message");
  return m;
}

Bytes resultOfReply(const Header& header, Bytes packet) {
  if (std::holds_alternative<Result>(header)) return packet;
  if (auto* t = std::get_if<TransientError>(&header)) throw Util::Transient(t->text);
  if (auto* f = std::get_if<FatalError>(&header)) throw Util::Fatal("Server: " + f->text);
  throw std::logic_error("a request is not a reply");
}

// ---------------------------------------------------------------- connections

void addHostConnection(const std::string& host, std::shared_ptr<Connection> connection) {
  removeHostConnection(host);
  connections().emplace_back(host, std::move(connection));
}

void removeHostConnection(const std::string& host) {
  std::erase_if(connections(), [&](const auto& e) { return e.first == host; });
}

Connection& hostConnection(const std::string& host) {
  for (auto& [h, c] : connections())
    if (h == host) return *c;
  throw Util::Fatal("Remote.hostConnection");
}

// ---------------------------------------------------------------- the command registry

void registerCommand(const std::string& name, ServerHandler handler) {
  if (!commands().emplace(name, std::move(handler)).second)
    throw std::logic_error("remote command " + name + " is declared twice");
}

bool commandRegistered(const std::string& name) { return commands().count(name) > 0; }

Lwt::Promise<Reply> dispatch(Connection& connection, const std::string& command, Bytes packet) {
  auto it = commands().find(command);
  // The name comes from the peer: a name this build does not know is the peer's error
  // (another version, or a hostile client), never a reason for the server to stop.
  if (it == commands().end())
    return Lwt::return_(Reply{FatalError{Util::format("Unknown remote command %s (is the other host running the "
                                                      "same version of duplia?)",
                                                      command.c_str())},
                              {}});
  const ServerHandler& handler = it->second;
  return Lwt::catch_(
      [&] {
        return Lwt::bind(handler(connection, packet),
                         [](const ResultEncoder& encode) { return Lwt::return_(Reply{Result{}, encode({})}); });
      },
      [command](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const Util::Transient& t) {
          return Lwt::return_(Reply{TransientError{t.text()}, {}});
        } catch (const Util::Fatal& f) {
          return Lwt::return_(Reply{FatalError{f.text()}, {}});
        } catch (const std::exception& other) {
          // A value the peer sent that this side refuses (a bad name, a path out of
          // the replica) or a fault of the command: the peer hears of it, the server
          // serves on.
          return Lwt::return_(Reply{FatalError{Util::format("Remote command %s failed: %s", command.c_str(),
                                                            other.what())},
                                    {}});
        }
      });
}

Header decodeHeader(const Bytes& packet) { return headerCodec().decode(packet); }

// ---------------------------------------------------------------- transfer instructions

Codec<TransferInstruction> transferInstructionCodec() {
  return Codec<TransferInstruction>{
      [](const TransferInstruction& ti, BufferList rest) {
        Encoded e = prepend(chunkOf(littleEndian32(static_cast<uint32_t>(ti.id))), {});
        e.buffers.push_back(ti.data);
        for (Chunk& c : rest) e.buffers.push_back(std::move(c));
        e.length = 4 + ti.data.length;
        return e;
      },
      [](const Bytes& packet, size_t offset) {
        if (packet->size() < offset || packet->size() - offset < 4)
          throw Util::Fatal("Remote: transfer instruction without its transfer id");
        int id = static_cast<int>(readLittleEndian32(*packet, offset));
        return TransferInstruction{id, Chunk{packet, offset + 4, packet->size() - offset - 4}};
      }};
}

// ---------------------------------------------------------------- in-memory connections

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> MemoryConnection::makePair() {
  auto a = std::make_shared<MemoryConnection>();
  auto b = std::make_shared<MemoryConnection>();
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

Lwt::Promise<Bytes> MemoryConnection::sendRequest(const std::string& command, Encoded arguments) {
  int id = newMessageId();
  std::string message = flatten(requestMessage(id, command, std::move(arguments)).buffers);
  Lwt::Promise<Bytes> reply = Lwt::wait<Bytes>();
  waiting_.emplace_back(id, reply);
  send(std::move(message));
  return reply;
}

void MemoryConnection::send(std::string message) {
  auto peer = peer_.lock();
  if (!peer) throw Util::Fatal("Lost connection with the server");
  sent_.push_back(message);
  peer->deliver(message);
}

void MemoryConnection::deliver(const std::string& bytes) {
  Message m = parseMessage(bytes);
  if (auto* request = std::get_if<Request>(&m.header)) {
    Lwt::Promise<Reply> outcome = dispatch(*this, request->name, m.packet);
    int id = m.id;
    auto self = shared_from_this();
    Lwt::onFinish(outcome, [self, id, outcome] {
      if (outcome.isFailed()) std::rethrow_exception(outcome.error());
      self->send(flatten(replyMessage(id, outcome.value()).buffers));
    });
    return;
  }
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == m.id; });
  if (it == waiting_.end()) throw Util::Fatal(Util::format("Remote: reply to unknown request %d", m.id));
  Lwt::Promise<Bytes> reply = it->second;
  waiting_.erase(it);
  Bytes result;
  try {
    result = resultOfReply(m.header, m.packet);
  } catch (const Util::TextError&) {
    Lwt::wakeup_exn(reply, std::current_exception());
    return;
  }
  Lwt::wakeup(reply, std::move(result));
}

Util::Restorer saveState() {
  return [savedTags = tags(), savedCommands = commands(), savedConnections = connections(),
          savedCounter = messageIdCounter] {
    tags() = savedTags;
    commands() = savedCommands;
    connections() = savedConnections;
    messageIdCounter = savedCounter;
  };
}

void init() {
  registerTag("rsp");
  initWire();
  initConnect();
}

}  // namespace Remote
