#include "remote/Registry.h"

#include <exception>
#include <map>
#include <stdexcept>

namespace Remote {

namespace {

std::map<std::string, ServerHandler>& commands() {
  static std::map<std::string, ServerHandler> c;
  return c;
}

}  // namespace

void registerCommand(const std::string& name, ServerHandler handler) {
  if (!commands().emplace(name, std::move(handler)).second)
    throw std::logic_error("remote command " + name + " is declared twice");
}

std::string unknownCommandText(const std::string& name) {
  return Util::format("Unknown remote command %s (is the other host running the same version of duplia?)",
                      name.c_str());
}

bool isUnknownCommand(std::exception_ptr e, const std::string& name) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return f.text() == "Server: " + unknownCommandText(name);
  } catch (...) {
    return false;
  }
}

bool commandRegistered(const std::string& name) { return commands().count(name) > 0; }

Lwt::Promise<Reply> dispatch(Connection& connection, const std::string& command, Bytes packet) {
  auto it = commands().find(command);
  // The name comes from the peer: a name this build does not know is the peer's error
  // (another version, or a hostile client), never a reason for the server to stop.
  if (it == commands().end())
    return Lwt::return_(Reply{FatalError{unknownCommandText(command)}, {}});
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

Util::Restorer saveCommands() {
  return [saved = commands()] { commands() = saved; };
}

}  // namespace Remote
