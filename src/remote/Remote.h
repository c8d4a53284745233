// Remote: commands that run on the host of a replica. Each operation is written once
// as a local function and declared under a fixed name during module initialisation;
// the declaration returns a caller that runs the function directly for this host and
// sends a request to the server of a remote host otherwise.
//
// Contract:
// - Callers return promises. A local call never encodes anything and never touches a
//   connection. A remote call sends the argument under the tag name + "-args" and
//   decodes the reply under name + "-res"; a transient error of the server arrives as
//   Util::Transient(text), a fatal one as Util::Fatal("Server: " + text).
// - Command names and tags are unique program-wide: a second command of the same name
//   is a programming error (std::logic_error), a second tag Util::Fatal
//   "tag %s is already registered". Both registries are filled during initialisation
//   and never change afterwards, except under a saveState that puts them back.
// - How bytes travel is the Connection's business; this module only builds and reads
//   the messages (request, normal reply, error replies) and dispatches requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remote/Lwt.h"
#include "remote/Marshal.h"
#include "startup/Util.h"

namespace Remote {

// ---------------------------------------------------------------- buffers and codecs

using Bytes = std::shared_ptr<const std::string>;

// A piece of a byte string; the chunk keeps the string alive.
struct Chunk {
  Bytes bytes;
  size_t offset = 0;
  size_t length = 0;
  std::string_view view() const { return std::string_view(*bytes).substr(offset, length); }
};
using BufferList = std::vector<Chunk>;

Chunk chunkOf(std::string s);
std::string flatten(const BufferList& buffers);

// An encoding followed by the list it was appended to; `length` counts only the bytes
// this encoding added.
struct Encoded {
  BufferList buffers;
  size_t length = 0;
};

template <class T>
struct Codec {
  std::function<Encoded(const T&, BufferList)> encode;
  std::function<T(const Bytes& packet, size_t offset)> decode;
};

// The texts of the failures every encoder reports when a value is too big to send.
extern const char* const tooMuchDataMessage;

Encoded prepend(Chunk chunk, BufferList rest);

// The value encoding with sharing off.
template <class T>
Codec<T> defaultCodec() {
  return Codec<T>{[](const T& v, BufferList rest) {
                    std::string bytes;
                    try {
                      bytes = Marshal::encode(v, false);
                    } catch (const std::bad_alloc&) {
                      throw Util::Fatal(tooMuchDataMessage);
                    } catch (const std::length_error&) {
                      throw Util::Fatal(tooMuchDataMessage);
                    }
                    return prepend(chunkOf(std::move(bytes)), std::move(rest));
                  },
                  [](const Bytes& packet, size_t offset) { return Marshal::decode<T>(*packet, offset); }};
}

// Adds a tag to the program-wide set; Fatal "tag %s is already registered" if present.
void registerTag(const std::string& tag);
bool tagRegistered(const std::string& tag);

// The packet's value under this tag, or Fatal "[safeUnmarshal] expected %s but got %s"
// when the packet does not start with it.
void checkTag(const std::string& tag, std::string_view packet);

template <class T>
T safeUnmarshal(const Codec<T>& codec, const std::string& tag, const Bytes& packet) {
  checkTag(tag, *packet);
  return codec.decode(packet, tag.size());
}

// 4-byte little-endian length of tag plus value, the tag, the value, then `rest`.
Encoded taggedEncoding(const std::string& tag, Encoded value, BufferList rest);

template <class T>
struct TaggedCodec {
  std::string tag;
  Codec<T> codec;

  Encoded encode(const T& v, BufferList rest = {}) const {
    return taggedEncoding(tag, codec.encode(v, {}), std::move(rest));
  }
  T decode(const Bytes& packet) const { return safeUnmarshal(codec, tag, packet); }
};

// Registers the tag and pairs it with the codec.
template <class T>
TaggedCodec<T> makeTaggedCodec(const std::string& tag, Codec<T> codec) {
  registerTag(tag);
  return TaggedCodec<T>{tag, std::move(codec)};
}

// ---------------------------------------------------------------- messages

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

// The ids of requests, shared by every connection: 2, 3, ... 999999999, then 2 again.
int newMessageId();
void setMessageIdCounterForTests(int counter);

// A whole message: 4-byte little-endian id, the "rsp" header packet, then the
// argument or result packet when there is one.
Encoded requestMessage(int id, const std::string& command, Encoded arguments);
Encoded replyMessage(int id, const Reply& reply);

// A message split into its parts; the packets are payloads (tag and value, without
// their length). Fatal on a message that is cut short or has trailing bytes.
struct Message {
  int id;
  Header header;
  Bytes packet;  // request arguments or normal result; empty otherwise
};
Message parseMessage(const std::string& bytes);
// The header packet's value; Fatal when it is not one.
Header decodeHeader(const Bytes& packet);

// The client side of a reply: the result packet, or the remote error as this side's
// exception (Transient unchanged, Fatal prefixed with "Server: ").
Bytes resultOfReply(const Header& header, Bytes packet);

// ---------------------------------------------------------------- connections

// One open link to the other host. The wire protocol implements it; tests use the
// in-memory pair below.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends a request with its tagged argument packet; the promise holds the reply's
  // result packet or fails as `resultOfReply` says.
  virtual Lwt::Promise<Bytes> sendRequest(const std::string& command, Encoded arguments) = 0;
};

// The table of open connections, by host name. `hostConnection` of a host without one
// is Fatal "Remote.hostConnection".
void addHostConnection(const std::string& host, std::shared_ptr<Connection> connection);
void removeHostConnection(const std::string& host);
Connection& hostConnection(const std::string& host);

// ---------------------------------------------------------------- served replicas

// The replicas this process serves requests for: the roots the other host had
// canonized here, and the local roots of a client. A request that names a file
// outside them is refused (Fatal) by checkServedPath; root commands check their root
// this way before they run for the other host.
void registerServedRoot(const std::string& fspath);
bool servesRoots();
void checkServedPath(const std::string& fspath);
void forgetServedRootsForTests();
// The working directory a request names, refused (Fatal) unless it is the command's
// root or lies under it.
void checkUnderRoot(const std::string& root, const std::string& fspath);

// ---------------------------------------------------------------- the command registry

// A result ready to be appended to the reply.
using ResultEncoder = std::function<Encoded(BufferList)>;
using ServerHandler = std::function<Lwt::Promise<ResultEncoder>(Connection&, const Bytes& packet)>;

void registerCommand(const std::string& name, ServerHandler handler);
bool commandRegistered(const std::string& name);

// Runs a request that arrived on a connection. Every failure becomes an error reply:
// Transient as TransientError, Fatal as FatalError, and anything else (a value that
// does not decode into a valid argument, a fault of the command, an unknown command
// name) as FatalError naming the command, so that nothing a peer sends ends a server.
Lwt::Promise<Reply> dispatch(Connection& connection, const std::string& command, Bytes packet);

// A unit result travels as the integer 0.
template <class T>
using WireType = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class Res, class F>
Lwt::Promise<WireType<Res>> asWire(F&& f) {
  if constexpr (std::is_void_v<Res>)
    return Lwt::bind(f(), [] { return Lwt::return_(std::monostate{}); });
  else
    return f();
}

template <class Res>
Lwt::Promise<Res> fromWire(Lwt::Promise<WireType<Res>> p) {
  if constexpr (std::is_void_v<Res>)
    return Lwt::bind(p, [](const std::monostate&) { return Lwt::return_(); });
  else
    return p;
}

}  // namespace detail

// ---- declareCodedServerCmd / declareServerCmd: the caller takes a connection

template <class Arg, class Res>
class ServerCmd {
 public:
  using Handler = std::function<Lwt::Promise<Res>(Connection&, Arg)>;
  ServerCmd() = default;

  ServerCmd(const std::string& name, Codec<Arg> argCodec, Codec<WireType<Res>> resCodec, Handler handler) {
    if (commandRegistered(name)) throw std::logic_error("remote command " + name + " is declared twice");
    auto s = std::make_shared<State>(State{name, makeTaggedCodec(name + "-args", std::move(argCodec)),
                                           makeTaggedCodec(name + "-res", std::move(resCodec))});
    registerCommand(name, [s, handler = std::move(handler)](Connection& conn, const Bytes& packet) {
      Arg arg = s->args.decode(packet);
      return Lwt::bind(detail::asWire<Res>([&] { return handler(conn, std::move(arg)); }),
                       [s](const WireType<Res>& result) {
                         return Lwt::return_(ResultEncoder(
                             [s, result](BufferList rest) { return s->results.encode(result, std::move(rest)); }));
                       });
    });
    state_ = std::move(s);
  }

  Lwt::Promise<Res> operator()(Connection& conn, const Arg& arg) const {
    auto s = state_;
    Lwt::Promise<WireType<Res>> reply =
        Lwt::bind(conn.sendRequest(s->name, s->args.encode(arg)),
                  [s](const Bytes& packet) { return Lwt::return_(s->results.decode(packet)); });
    return detail::fromWire<Res>(std::move(reply));
  }

  const std::string& name() const { return state_->name; }

 private:
  struct State {
    std::string name;
    TaggedCodec<Arg> args;
    TaggedCodec<WireType<Res>> results;
  };
  std::shared_ptr<const State> state_;
};

template <class Arg, class Res>
ServerCmd<Arg, Res> declareCodedServerCmd(const std::string& name, Codec<Arg> argCodec,
                                          Codec<WireType<Res>> resCodec,
                                          typename ServerCmd<Arg, Res>::Handler handler) {
  return ServerCmd<Arg, Res>(name, std::move(argCodec), std::move(resCodec), std::move(handler));
}

template <class Arg, class Res>
ServerCmd<Arg, Res> declareServerCmd(const std::string& name, typename ServerCmd<Arg, Res>::Handler handler) {
  return ServerCmd<Arg, Res>(name, defaultCodec<Arg>(), defaultCodec<WireType<Res>>(), std::move(handler));
}

// ---- declareHostCmd: the caller takes a host name ("" for this machine)

template <class Arg, class Res>
class HostCmd {
 public:
  using Local = std::function<Lwt::Promise<Res>(Arg)>;
  // Refuses (by throwing) an argument the other host may not ask for.
  using Check = std::function<void(const Arg&)>;
  HostCmd() = default;
  HostCmd(const std::string& name, Local local, Check check = nullptr)
      : local_(std::make_shared<Local>(local)),
        server_(declareServerCmd<Arg, Res>(name, [local, check](Connection&, Arg a) {
          if (check) check(a);
          return local(std::move(a));
        })) {}

  Lwt::Promise<Res> operator()(const std::string& host, const Arg& arg) const {
    if (host.empty()) return (*local_)(arg);
    return server_(hostConnection(host), arg);
  }

 private:
  std::shared_ptr<const Local> local_;
  ServerCmd<Arg, Res> server_;
};

template <class Arg, class Res>
HostCmd<Arg, Res> declareHostCmd(const std::string& name, typename HostCmd<Arg, Res>::Local local) {
  return HostCmd<Arg, Res>(name, std::move(local));
}

// ---- declareRootCmd: the caller takes a root; the function gets the root's path

// The replica path as commands carry it. Until the path module's type has its
// encoding, a root's path travels as its text.
using Fspath = std::string;

// The part of a root the command layer needs: the host ("" for this machine) and the
// replica's path on that host.
struct Root {
  std::string host;
  Fspath fspath;
};

template <class Arg, class Res>
class RootCmd {
 public:
  using Local = std::function<Lwt::Promise<Res>(Fspath, Arg)>;
  RootCmd() = default;
  RootCmd(const std::string& name, Local local)
      : host_(
            name, [local](std::pair<Fspath, Arg> a) { return local(std::move(a.first), std::move(a.second)); },
            [](const std::pair<Fspath, Arg>& a) { checkServedPath(a.first); }) {}

  Lwt::Promise<Res> operator()(const Root& root, const Arg& arg) const {
    return host_(root.host, std::pair<Fspath, Arg>(root.fspath, arg));
  }

 private:
  HostCmd<std::pair<Fspath, Arg>, Res> host_;
};

template <class Arg, class Res>
RootCmd<Arg, Res> declareRootCmd(const std::string& name, typename RootCmd<Arg, Res>::Local local) {
  return RootCmd<Arg, Res>(name, std::move(local));
}

// ---- declareRootCmdWithConnection: runs on root1's side with the link to root2's

template <class Arg, class Res>
class TwoRootCmd {
 public:
  using Handler = typename ServerCmd<Arg, Res>::Handler;
  TwoRootCmd() = default;
  TwoRootCmd(const std::string& name, Handler handler)
      : handler_(std::make_shared<Handler>(handler)), server_(declareServerCmd<Arg, Res>(name, handler)) {}

  Lwt::Promise<Res> operator()(const Root& root1, const Root& root2, const Arg& arg) const {
    if (!root1.host.empty()) return server_(hostConnection(root1.host), arg);
    return (*handler_)(hostConnection(root2.host), arg);
  }

 private:
  std::shared_ptr<const Handler> handler_;
  ServerCmd<Arg, Res> server_;
};

template <class Arg, class Res>
TwoRootCmd<Arg, Res> declareRootCmdWithConnection(const std::string& name,
                                                  typename TwoRootCmd<Arg, Res>::Handler handler) {
  return TwoRootCmd<Arg, Res>(name, std::move(handler));
}

// ---------------------------------------------------------------- transfer instructions

// One piece of a file being received: the transfer it belongs to and its bytes. It
// travels as the id (4 bytes, little-endian) and the raw bytes, without the value
// encoding; decoding keeps a view of the packet instead of copying.
struct TransferInstruction {
  int id;
  Chunk data;
};
Codec<TransferInstruction> transferInstructionCodec();

// ---------------------------------------------------------------- in-memory connections

// Two connected ends that hand whole messages to each other at once, byte for byte as
// the wire would carry them: requests are dispatched on the receiving end and the
// replies come back the same way.
class MemoryConnection : public Connection, public std::enable_shared_from_this<MemoryConnection> {
 public:
  static std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> makePair();

  Lwt::Promise<Bytes> sendRequest(const std::string& command, Encoded arguments) override;

  // Every message this end has sent, in order.
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  void deliver(const std::string& message);
  void send(std::string message);

  std::weak_ptr<MemoryConnection> peer_;
  std::vector<std::string> sent_;
  std::vector<std::pair<int, Lwt::Promise<Bytes>>> waiting_;
};

// The tag and command registries, the connection table and the message id counter
// as they are now.
Util::Restorer saveState();

void init();

}  // namespace Remote

namespace Thread {

// Runs thunk (a synchronous exception counts as a failure). On a Transient or Fatal
// failure, logs it under "thread", runs cleanup with the exception and then passes the
// first failure on; a failure of the cleanup itself is converted to Fatal and passed
// on instead. Other failures skip the cleanup.
template <class F, class C>
auto unwindProtect(F thunk, C cleanup) -> std::decay_t<std::invoke_result_t<F&>> {
  using P = std::decay_t<std::invoke_result_t<F&>>;
  using T = typename P::value_type;
  return Lwt::catch_(std::move(thunk), [cleanup = std::move(cleanup)](std::exception_ptr e) mutable -> P {
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const Util::Transient& t) {
      text = t.text();
    } catch (const Util::Fatal& f) {
      text = f.text();
    } catch (...) {
      return Lwt::fail<T>(e);
    }
    Util::debug("thread", [&] { Util::printMessage("Exception caught by Thread.unwindProtect: %s\n", text.c_str()); });
    Lwt::Promise<void> cleaned = Lwt::catch_([&] { return cleanup(e); }, [](std::exception_ptr e2) {
      try {
        try {
          std::rethrow_exception(e2);
        } catch (...) {
          Util::convertCurrentError("Thread.unwindProtect", Util::ErrorKind::FatalKind);
        }
      } catch (...) {
        return Lwt::fail<void>(std::current_exception());
      }
    });
    return Lwt::bind(cleaned, [e] { return Lwt::fail<T>(e); });
  });
}

}  // namespace Thread
