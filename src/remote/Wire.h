// Wire: a Connection over a pair of descriptors (the pipes of a remote shell, or one
// socket), speaking the framed message protocol both sides share.
//
// Contract:
// - A message is a 4-byte little-endian id, then for any id but 0 a header packet
//   ("rsp" and the Header value) and, for requests and normal results, a second packet.
//   Id 0 is the write token. Packets are a 4-byte length and that many payload bytes.
// - One receiving loop per connection (startReader) reads messages one after the other,
//   resolves the reply promises of this end's requests and runs the peer's requests in
//   their own threads, started in the order the requests arrived (a command that
//   runs without waiting therefore runs in that order); it ends only by failing:
//   Fatal "Lost connection with the server" at end of stream or when the peer went
//   away (EPIPE, ECONNRESET, EINVAL), Fatal with a protocol text when the peer breaks
//   the protocol. Requests still waiting then stay sleeping: the loop's failure is
//   what ends the run.
// - Messages leave whole and in the order they were enqueued, through one writer; those
//   produced in the same turn of the event loop leave together, and no later than
//   the end of the next turn (a busy loop does not hold them back to fill its buffer).
//   With flow control on, only the holder of the write permission writes, and it hands
//   the permission over with a write token once it has sent as many messages as it
//   received.
// - What a peer sends cannot make this end allocate more than a small multiple of what
//   it actually received (a packet's room grows as its bytes arrive), nor more than
//   maxPacketLength for one packet. A decoding failure of a request's
//   argument becomes a Fatal error reply; the loop goes on.
// - The descriptors are switched to non-blocking mode and stay owned by the caller.
//   Creating a connection makes the process ignore SIGPIPE; on a TCP socket it turns
//   off the holding back of small segments (TCP_NODELAY); a pipe is asked to hold a
//   megabyte.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/Codec.h"
#include "remote/Connection.h"
#include "remote/Lwt.h"
#include "remote/Message.h"

namespace Remote {

// The bytes of one packet may not exceed this: real packets stay far below, and a
// hostile or corrupted length must not become an allocation.
inline constexpr uint32_t maxPacketLength = 1u << 30;

// Backslash, double quote and the usual control characters as backslash sequences,
// other non-printable bytes as a backslash and three decimal digits.
std::string escapeBytes(std::string_view bytes);

class WireConnection : public Connection, public std::enable_shared_from_this<WireConnection> {
 public:
  // canWrite: whether this end starts with the write permission (the server does).
  static std::shared_ptr<WireConnection> create(int inFd, int outFd, bool canWrite);

  Lwt::Promise<Bytes> sendRequest(const std::string& command, Encoded arguments) override;

  // Appends a whole message to the queue and starts the writer when it may write.
  void enqueueMessage(BufferList message);
  // Starts the receiving loop. The promise fails with the first failure of the
  // receiving loop or of the writer; it never resolves.
  Lwt::Promise<void> startReader();
  void disableFlowControl();
  // Exactly `length` bytes of the stream into `destination`.
  Lwt::Promise<void> grab(char* destination, size_t length);
  // The bytes already read from the stream but not yet consumed (for the header check).
  std::string buffered() const { return std::string(inBuffer_.data() + inStart_, inLength_); }

  int inFd() const { return inFd_; }
  int outFd() const { return outFd_; }
  bool flowControl() const { return flowControl_; }
  bool canWrite() const { return canWrite_; }
  bool writerBusy() const { return writerBusy_; }
  int tokens() const { return tokens_; }
  size_t pendingReplies() const { return replies_.size(); }

 private:
  WireConnection(int inFd, int outFd, bool canWrite);
  static Lwt::Promise<void> receiveLoop(std::shared_ptr<WireConnection> self);
  static Lwt::Promise<void> writer(std::shared_ptr<WireConnection> self);
  static Lwt::Promise<void> serveRequest(std::shared_ptr<WireConnection> self, int id, std::string name,
                                         Bytes packet);
  Lwt::Promise<Bytes> readPacket();
  Lwt::Promise<Bytes> readPacketFromStream();
  Bytes packetOf(std::string packet) const;
  // A message's header when its packet is already buffered whole, read where it lies.
  std::optional<Header> takeBufferedHeader();
  bool takeBuffered(char* destination, size_t length);
  Lwt::Promise<void> grabFromStream(char* destination, size_t length);
  Lwt::Promise<void> writeOut(const char* data, size_t length);
  Lwt::Promise<void> flush();
  void startWriter();
  // The first failure of the reader or the writer ends the connection.
  void breakWith(std::exception_ptr e);

  static constexpr size_t bufferSize = 65536;

  int inFd_;
  std::vector<char> inBuffer_;
  size_t inStart_ = 0;
  size_t inLength_ = 0;
  int outFd_;
  std::vector<char> outBuffer_;
  size_t outLength_ = 0;
  std::deque<BufferList> pending_;
  bool writerBusy_ = false;
  bool flowControl_ = true;
  bool canWrite_;
  int tokens_ = 1;
  // The replies this end waits for, by request id.
  std::map<int, Lwt::Promise<Bytes>> replies_;
  Lwt::Promise<void> broken_;
};

// Asks the peer whether it needs flow control and switches it off when neither does.
Lwt::Promise<void> negotiateFlowControl(std::shared_ptr<WireConnection> connection);

// Declares the negotiation command (module initialisation).
void initWire();

}  // namespace Remote
