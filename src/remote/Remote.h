// Remote: commands that run on the host of a replica. Each operation is written once
// as a local function and declared under a fixed name during module initialisation;
// the declaration returns a caller that runs the function directly for this host and
// sends a request to the server of a remote host otherwise.
//
// Contract:
// - Callers return promises and fail only through them (a missing connection, a value
//   too big to send, a fault of the local function). A local call never encodes
//   anything and never touches a connection. A remote call sends the argument under
//   the tag name + "-args" and decodes the reply under name + "-res"; a transient
//   error of the server arrives as Util::Transient(text), a fatal one as
//   Util::Fatal("Server: " + text).
// - A root command runs here only for a local root; a remote root always goes through
//   the connection to its host.
// - Command names and tags are unique program-wide (see Registry and Codec); both
//   registries are filled during initialisation and never change afterwards, except
//   under a saveState that puts them back.
// - How bytes travel is the Connection's business; the pieces are Codec (values and
//   tagged packets), Message (whole messages), Connection (links by host), Registry
//   (handlers and dispatch) and ServedRoots (what the other host may name).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "archive/Root.h"
#include "paths/Fspath.h"
#include "paths/PathsCodec.h"
#include "remote/Codec.h"
#include "remote/Connection.h"
#include "remote/Lwt.h"
#include "remote/Registry.h"
#include "remote/ServedRoots.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Remote {

// A unit result travels as the integer 0.
template <class T>
using WireType = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// ---- declareCodedServerCmd / declareServerCmd: the caller takes a connection

template <class Arg, class Res>
class ServerCmd {
 public:
  using Handler = std::function<Lwt::Promise<Res>(Connection&, Arg)>;
  ServerCmd() = default;

  ServerCmd(const std::string& name, Codec<Arg> argCodec, Codec<WireType<Res>> resCodec, Handler handler) {
    if (commandRegistered(name)) throw std::logic_error("remote command " + name + " is declared twice");
    auto s = std::make_shared<State>(State{name, makeTaggedCodec(name + "-args", std::move(argCodec)),
                                           makeTaggedCodec(name + "-res", std::move(resCodec)), {}});
    if constexpr (std::is_void_v<Res>) s->unit = chunkOf(flatten(s->results.encode(std::monostate{}).buffers));
    registerCommand(name, [s, handler = std::move(handler)](Connection& conn, const Bytes& packet) {
      return Lwt::apply([&] {
        Arg arg = s->args.decode(packet);
        if constexpr (std::is_void_v<Res>) {
          // Most requests answer with nothing but their end: one step less on the way
          // to the reply, and the same packet each time instead of one encoded anew.
          return Lwt::bind(handler(conn, std::move(arg)), [s] {
            return Lwt::return_(ResultEncoder([s](BufferList rest) { return s->unitResult(std::move(rest)); }));
          });
        } else {
          return Lwt::bind(handler(conn, std::move(arg)), [s](const WireType<Res>& result) {
            return Lwt::return_(
                ResultEncoder([s, result](BufferList rest) { return s->results.encode(result, std::move(rest)); }));
          });
        }
      });
    });
    state_ = std::move(s);
  }

  Lwt::Promise<Res> operator()(Connection& conn, const Arg& arg) const {
    return Lwt::apply([&] {
      auto s = state_;
      // A unit result is checked and dropped in the same step as it is decoded.
      return Lwt::bind(conn.sendRequest(s->name, s->args.encode(arg)), [s](const Bytes& packet) {
        if constexpr (std::is_void_v<Res>) {
          s->results.decode(packet);
          return Lwt::return_();
        } else {
          return Lwt::return_(s->results.decode(packet));
        }
      });
    });
  }

  const std::string& name() const { return state_->name; }

 private:
  struct State {
    std::string name;
    TaggedCodec<Arg> args;
    TaggedCodec<WireType<Res>> results;
    Chunk unit{};  // a unit result's packet, encoded once

    Encoded unitResult(BufferList rest) const {
      // What the encoding shows under debugging is shown for every reply.
      if (Trace::debugEnabled("remote_emit")) return results.encode(std::monostate{}, std::move(rest));
      return prepend(unit, std::move(rest));
    }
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
    if (host.empty()) return runHere(arg);
    return Lwt::apply([&] { return runOn(hostConnection(host), arg); });
  }
  Lwt::Promise<Res> runHere(const Arg& arg) const { return Lwt::apply(*local_, arg); }
  Lwt::Promise<Res> runOn(Connection& connection, const Arg& arg) const { return server_(connection, arg); }

 private:
  std::shared_ptr<const Local> local_;
  ServerCmd<Arg, Res> server_;
};

template <class Arg, class Res>
HostCmd<Arg, Res> declareHostCmd(const std::string& name, typename HostCmd<Arg, Res>::Local local) {
  return HostCmd<Arg, Res>(name, std::move(local));
}

// ---- declareRootCmd: the caller takes a root; the function gets the root's path
//
// The path travels in its own encoding (its text); the server refuses a root it does
// not serve before the function runs.

template <class Arg, class Res>
class RootCmd {
 public:
  using Local = std::function<Lwt::Promise<Res>(::Fspath::Fspath, Arg)>;
  RootCmd() = default;
  RootCmd(const std::string& name, Local local)
      : host_(
            name, [local](std::pair<::Fspath::Fspath, Arg> a) { return local(std::move(a.first), std::move(a.second)); },
            [](const std::pair<::Fspath::Fspath, Arg>& a) { checkServedPath(a.first); }) {}

  Lwt::Promise<Res> operator()(const Common::Root& root, const Arg& arg) const {
    std::pair<::Fspath::Fspath, Arg> a(root.fspath, arg);
    const Common::RemoteHost* remote = Common::remoteHost(root);
    if (!remote) return host_.runHere(a);
    return Lwt::apply([&] { return host_.runOn(hostConnection(remote->host), a); });
  }

 private:
  HostCmd<std::pair<::Fspath::Fspath, Arg>, Res> host_;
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

  Lwt::Promise<Res> operator()(const Common::Root& root1, const Common::Root& root2, const Arg& arg) const {
    return Lwt::apply([&] {
      if (const Common::RemoteHost* remote1 = Common::remoteHost(root1))
        return server_(hostConnection(remote1->host), arg);
      const Common::RemoteHost* remote2 = Common::remoteHost(root2);
      if (!remote2) throw Util::Fatal("Remote.hostConnection");
      return (*handler_)(hostConnection(remote2->host), arg);
    });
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

// The tag and command registries, the connection table, the served roots and the
// message id counter as they are now.
Util::Restorer saveState();

void init();

}  // namespace Remote
