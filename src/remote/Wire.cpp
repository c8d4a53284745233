#include "remote/Wire.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "remote/Lwt_unix.h"
#include "remote/Registry.h"
#include "remote/Remote.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Remote {

namespace {

const char* const lostConnection = "Lost connection with the server";

uint32_t littleEndian(const char* b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

void debugLine(const char* category, const std::string& text) {
  Util::debug(category, [&] { Util::printMessageText(text); });
}

// The first ten bytes of a packet as debug output shows them.
std::string previewOf(std::string_view bytes) {
  return escapeBytes(bytes.substr(0, 10)) + (bytes.size() > 10 ? "..." : "");
}

// A peer that went away surfaces as one of these; anything else is a real error of
// this host and keeps its own text.
[[noreturn]] void rethrowStreamError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::SystemError& s) {
    if (s.code() == EPIPE || s.code() == ECONNRESET || s.code() == EINVAL) throw Util::Fatal(lostConnection);
    throw;
  }
}

void setNonBlocking(int fd) {
  int flags = Util::checkSys(fcntl(fd, F_GETFL), "fcntl");
  if (!(flags & O_NONBLOCK)) Util::checkSys(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
}

// The writer already sends a turn's messages with one write; on a TCP connection,
// holding small segments back until the last one is acknowledged (Nagle) would only
// delay the replies the other side is waiting for, by up to the peer's delayed
// acknowledgement for every exchange. Pipes and local sockets have nothing to set.
void sendWithoutDelay(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
  int one = 1;
  Util::checkSys(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), "setsockopt");
}

// A pipe holds 64 KB by default. The remote shell (or, on the server, the shell
// daemon) moves what arrives from the network into the pipe only as fast as the pipe
// takes it, and keeps the rest in a buffer that it enlarges by copying: with megabytes
// on their way (a large file's signatures, the files of a first synchronization), it
// spent its time copying and the bytes trickled in at a tenth of the connection's
// speed. A pipe of a megabyte (the unprivileged limit) takes a whole network read at
// once. Only advice: a refusal, or a descriptor that is no pipe, leaves it as it was.
void widenPipe(int fd) {
  constexpr int wide = 1 << 20;
  (void)fcntl(fd, F_SETPIPE_SZ, wide);
}

ServerCmd<std::monostate, bool> negociateFlowControlCmd;

}  // namespace

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= 0x20 && c < 0x7F)
          out += static_cast<char>(c);
        else
          out += Util::format("\\%03d", c);
    }
  }
  return out;
}

WireConnection::WireConnection(int inFd, int outFd, bool canWrite)
    : inFd_(inFd), inBuffer_(bufferSize), outFd_(outFd), outBuffer_(bufferSize), canWrite_(canWrite),
      broken_(Lwt::wait<void>()) {}

std::shared_ptr<WireConnection> WireConnection::create(int inFd, int outFd, bool canWrite) {
  // A peer that goes away must show up as a failed write (EPIPE) on this connection,
  // not end the whole process; a socket server then goes on to its next client.
  signal(SIGPIPE, SIG_IGN);
  setNonBlocking(inFd);
  if (outFd != inFd) setNonBlocking(outFd);
  sendWithoutDelay(outFd);
  widenPipe(inFd);
  if (outFd != inFd) widenPipe(outFd);
  return std::shared_ptr<WireConnection>(new WireConnection(inFd, outFd, canWrite));
}

void WireConnection::breakWith(std::exception_ptr e) {
  if (broken_.isSleeping()) Lwt::wakeup_exn(broken_, std::move(e));
}

// ---------------------------------------------------------------- reading

// Most ids and packets arrive together with others in one read: taking them from the
// buffer needs no coroutine of its own.
bool WireConnection::takeBuffered(char* destination, size_t length) {
  if (inLength_ < length) return false;
  std::memcpy(destination, inBuffer_.data() + inStart_, length);
  inStart_ += length;
  inLength_ -= length;
  return true;
}

Lwt::Promise<void> WireConnection::grab(char* destination, size_t length) {
  if (takeBuffered(destination, length)) return Lwt::return_();
  return grabFromStream(destination, length);
}

Lwt::Promise<void> WireConnection::grabFromStream(char* destination, size_t length) {
  auto self = shared_from_this();
  while (length > 0) {
    if (inLength_ == 0) {
      inStart_ = 0;
      // A large read goes straight to its destination instead of through the buffer.
      bool direct = length >= bufferSize;
      char* target = direct ? destination : inBuffer_.data();
      size_t room = direct ? length : bufferSize;
      size_t count = 0;
      try {
        Lwt::Promise<size_t> read = Lwt_unix::async_read(inFd_, std::span<char>(target, room), 0, room);
        count = co_await read;
      } catch (...) {
        rethrowStreamError(std::current_exception());
      }
      Util::debug("verbose", [&] {
        if (count == 0)
          Util::printMessageText("grab: EOF\n");
        else
          Util::printMessageText("grab: " + escapeBytes(std::string_view(target, count)) + "\n");
      });
      if (count == 0) throw Util::Fatal(lostConnection);
      if (direct) {
        destination += count;
        length -= count;
        continue;
      }
      inLength_ = count;
    }
    size_t n = std::min(inLength_, length);
    std::memcpy(destination, inBuffer_.data() + inStart_, n);
    inStart_ += n;
    inLength_ -= n;
    destination += n;
    length -= n;
  }
}

Bytes WireConnection::packetOf(std::string packet) const {
  Util::debug("remote", [&] {
    Util::printMessageText(Util::format("receive '%s' %zu bytes\n", previewOf(packet).c_str(), packet.size()));
  });
  return std::make_shared<const std::string>(std::move(packet));
}

std::optional<Header> WireConnection::takeBufferedHeader() {
  if (inLength_ < 4) return std::nullopt;
  uint32_t length = littleEndian(inBuffer_.data() + inStart_);
  if (length == 0 || length > maxPacketLength || inLength_ - 4 < length) return std::nullopt;
  std::string_view packet(inBuffer_.data() + inStart_ + 4, length);
  Util::debug("remote", [&] {
    Util::printMessageText(Util::format("receive '%s' %zu bytes\n", previewOf(packet).c_str(), packet.size()));
  });
  Header header = decodeHeader(packet);
  inStart_ += 4 + length;
  inLength_ -= 4 + length;
  return header;
}

Lwt::Promise<Bytes> WireConnection::readPacket() {
  // A packet already buffered whole is taken at once; anything else, a bad length
  // among it, takes the road that reads.
  if (inLength_ >= 4) {
    uint32_t length = littleEndian(inBuffer_.data() + inStart_);
    if (length != 0 && length <= maxPacketLength && inLength_ - 4 >= length) {
      std::string packet(inBuffer_.data() + inStart_ + 4, length);
      inStart_ += 4 + length;
      inLength_ -= 4 + length;
      return Lwt::return_(packetOf(std::move(packet)));
    }
  }
  return readPacketFromStream();
}

Lwt::Promise<Bytes> WireConnection::readPacketFromStream() {
  char lengthBytes[4];
  Lwt::Promise<void> got = grab(lengthBytes, 4);
  co_await got;
  uint32_t length = littleEndian(lengthBytes);
  if (length == 0) throw Util::Fatal("Received an empty packet from the other host: the connection is corrupt");
  if (length > maxPacketLength)
    throw Util::Fatal(Util::format("Received a packet of %u bytes from the other host, more than the %u allowed: "
                                   "the connection is corrupt",
                                   length, maxPacketLength));
  // The buffer grows with what actually arrives, so a length the peer never backs
  // with bytes costs nothing. Most packets are already buffered whole: they are
  // taken from there in one piece.
  std::string packet;
  if (inLength_ >= length) {
    packet.assign(inBuffer_.data() + inStart_, length);
    inStart_ += length;
    inLength_ -= length;
  }
  while (packet.size() < length) {
    size_t have = packet.size();
    size_t step = std::max<size_t>(have, bufferSize);
    // A remainder of less than half a step more comes with this one: a file's pieces
    // are a little longer than the buffer, and a sliver of their own would cost each of
    // them a reallocation and a copy.
    if (length - have <= step + step / 2) step = length - have;
    packet.resize(have + step);
    Lwt::Promise<void> part = grab(packet.data() + have, step);
    co_await part;
  }
  co_return packetOf(std::move(packet));
}

Lwt::Promise<void> WireConnection::startReader() {
  Lwt::Promise<void> loop = receiveLoop(shared_from_this());
  auto self = shared_from_this();
  Lwt::onFinish(loop, [self, loop] { self->breakWith(loop.error()); });
  return broken_;
}

Lwt::Promise<void> WireConnection::receiveLoop(std::shared_ptr<WireConnection> self) {
  WireConnection& c = *self;
  for (;;) {
    debugLine("remote", "Waiting for next message\n");
    char idBytes[4];
    Lwt::Promise<void> got = c.grab(idBytes, 4);
    co_await got;
    uint32_t id = littleEndian(idBytes);
    if (id == 0) {
      debugLine("remote", "Received the write permission\n");
      if (c.flowControl_) {
        if (c.writerBusy_ || c.canWrite_)
          throw Util::Fatal("Received the write permission from the other host while holding it: "
                            "the connection is corrupt");
        c.canWrite_ = true;
        debugLine("remote", Util::format("Received write token (%d)\n", c.tokens_));
        c.startWriter();
      }
      continue;
    }
    if (c.flowControl_) ++c.tokens_;
    debugLine("remote", Util::format("Message received (id: %u) (tokens: %d)\n", id, c.tokens_));
    std::optional<Header> buffered = c.takeBufferedHeader();
    if (!buffered) {
      Lwt::Promise<Bytes> headerRead = c.readPacket();
      Bytes headerPacket = co_await headerRead;
      buffered = decodeHeader(*headerPacket);
    }
    Header header = std::move(*buffered);
    if (auto* request = std::get_if<Request>(&header)) {
      Lwt::Promise<Bytes> argsRead = c.readPacket();
      Bytes args = co_await argsRead;
      Lwt::Promise<void> served = serveRequest(self, static_cast<int>(id), request->name, std::move(args));
      (void)served;  // answers on its own; it does not fail (see dispatch)
      continue;
    }
    Bytes result;
    if (std::holds_alternative<Result>(header)) {
      Lwt::Promise<Bytes> resultRead = c.readPacket();
      result = co_await resultRead;
    }
    auto it = c.replies_.find(static_cast<int>(id));
    if (it == c.replies_.end())
      throw Util::Fatal(Util::format("Received a reply to an unknown request (id: %u): the connection is corrupt", id));
    Lwt::Promise<Bytes> waiting = it->second;
    c.replies_.erase(it);
    if (auto* t = std::get_if<TransientError>(&header)) {
      Util::debug("verbose", [&] {
        Util::printMessageText(Util::format("receive: Transient remote error '%s']", t->text.c_str()));
      });
      Lwt::wakeup_exn(waiting, std::make_exception_ptr(Util::Transient(t->text)));
    } else if (auto* f = std::get_if<FatalError>(&header)) {
      Util::debug("verbose", [&] {
        Util::printMessageText(Util::format("receive: Fatal remote error '%s']", f->text.c_str()));
      });
      Lwt::wakeup_exn(waiting, std::make_exception_ptr(Util::Fatal("Server: " + f->text)));
    } else {
      Lwt::wakeup(waiting, std::move(result));
    }
  }
}

Lwt::Promise<void> WireConnection::serveRequest(std::shared_ptr<WireConnection> self, int id, std::string name,
                                                Bytes packet) {
  Lwt::Promise<void> turn = Lwt_unix::sleep_for(0.0);
  co_await turn;
  Lwt::Promise<Reply> outcome = dispatch(*self, name, std::move(packet));
  Reply reply = co_await outcome;
  self->enqueueMessage(replyMessage(id, reply).buffers);
}

// ---------------------------------------------------------------- requests

Lwt::Promise<Bytes> WireConnection::sendRequest(const std::string& command, Encoded arguments) {
  int id = newMessageId();
  Encoded message = requestMessage(id, command, std::move(arguments));
  Lwt::Promise<Bytes> reply = Lwt::wait<Bytes>();
  replies_[id] = reply;
  enqueueMessage(std::move(message.buffers));
  // A failure reaches the caller one turn later, after the loop has seen the rest of
  // what arrived with it.
  return Lwt::catch_([reply] { return reply; },
                     [](std::exception_ptr e) {
                       return Lwt::bind(Lwt_unix::sleep_for(0.0), [e] { return Lwt::fail<Bytes>(e); });
                     });
}

// ---------------------------------------------------------------- writing

void WireConnection::enqueueMessage(BufferList message) {
  pending_.push_back(std::move(message));
  if (!writerBusy_ && canWrite_)
    startWriter();
  else if (!canWrite_)
    debugLine("remote", Util::format("Something to write, but no write token (%d)\n", tokens_));
}

void WireConnection::startWriter() {
  if (writerBusy_ || !canWrite_ || !broken_.isSleeping()) return;
  writerBusy_ = true;
  Lwt::Promise<void> w = writer(shared_from_this());
  auto self = shared_from_this();
  Lwt::onFinish(w, [self, w] {
    self->writerBusy_ = false;
    if (w.isFailed()) self->breakWith(w.error());
  });
}

Lwt::Promise<void> WireConnection::writeOut(const char* data, size_t length) {
  auto self = shared_from_this();
  while (length > 0) {
    Util::debug("verbose", [&] {
      Util::printMessageText("dump: " + escapeBytes(std::string_view(data, length)) + "\n");
    });
    size_t count = 0;
    try {
      Lwt::Promise<size_t> written = Lwt_unix::async_write(outFd_, std::span<const char>(data, length), 0, length);
      count = co_await written;
    } catch (...) {
      rethrowStreamError(std::current_exception());
    }
    data += count;
    length -= count;
  }
}

Lwt::Promise<void> WireConnection::flush() {
  if (outLength_ == 0) return Lwt::return_();
  size_t n = std::exchange(outLength_, 0);
  // The buffer is not touched again until the write is done: the writer is the only
  // one filling it and it waits here.
  return writeOut(outBuffer_.data(), n);
}

Lwt::Promise<void> WireConnection::writer(std::shared_ptr<WireConnection> self) {
  WireConnection& c = *self;
  for (;;) {
    while (!c.pending_.empty() && c.broken_.isSleeping()) {
      BufferList message = std::move(c.pending_.front());
      c.pending_.pop_front();
      for (const Chunk& chunk : message) {
        std::string_view bytes = chunk.view();
        if (bytes.size() >= bufferSize / 2) {
          // File data and other large pieces are written from where they are.
          Lwt::Promise<void> flushed = c.flush();
          co_await flushed;
          Lwt::Promise<void> written = c.writeOut(bytes.data(), bytes.size());
          co_await written;
          continue;
        }
        if (bytes.size() > bufferSize - c.outLength_) {
          Lwt::Promise<void> flushed = c.flush();
          co_await flushed;
        }
        std::memcpy(c.outBuffer_.data() + c.outLength_, bytes.data(), bytes.size());
        c.outLength_ += bytes.size();
      }
      if (c.flowControl_) {
        --c.tokens_;
        debugLine("remote", Util::format("Remaining tokens: %d\n", c.tokens_));
      }
    }
    // Messages produced in this turn of the loop leave with these.
    Lwt::Promise<void> turn = Lwt_unix::sleep_for(0.0);
    co_await turn;
    if (!c.pending_.empty()) {
      // A busy loop produces messages every turn: each turn's leave with one write,
      // instead of waiting for the buffer to fill while the other side waits for them.
      Lwt::Promise<void> flushed = c.flush();
      co_await flushed;
      continue;
    }
    if (c.flowControl_ && c.tokens_ <= 0 && c.canWrite_) {
      c.canWrite_ = false;
      debugLine("remote", "Sending write token\n");
      if (c.outLength_ + 4 > bufferSize) {
        Lwt::Promise<void> flushed = c.flush();
        co_await flushed;
      }
      std::memset(c.outBuffer_.data() + c.outLength_, 0, 4);
      c.outLength_ += 4;
    }
    Lwt::Promise<void> flushed = c.flush();
    co_await flushed;
    // What was queued while the last bytes went out would otherwise wait for the
    // next message.
    if (c.pending_.empty() || !c.canWrite_) co_return;
  }
}

void WireConnection::disableFlowControl() {
  debugLine("remote", "Flow control disabled\n");
  flowControl_ = false;
  canWrite_ = true;
  tokens_ = 1;
  if (!pending_.empty()) startWriter();
}

// ---------------------------------------------------------------- flow-control negotiation

Lwt::Promise<void> negotiateFlowControl(std::shared_ptr<WireConnection> connection) {
  // This host always waits with poll, so it never needs flow control itself; the
  // peer says whether it does.
  Lwt::Promise<bool> answer = negociateFlowControlCmd(*connection, std::monostate{});
  bool keep = co_await answer;
  if (!keep) connection->disableFlowControl();
}

void initWire() {
  negociateFlowControlCmd =
      declareServerCmd<std::monostate, bool>("negociateFlowControl", [](Connection& conn, std::monostate) {
        if (auto* wire = dynamic_cast<WireConnection*>(&conn)) wire->disableFlowControl();
        return Lwt::return_(false);
      });
}

}  // namespace Remote
