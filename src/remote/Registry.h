// Registry: the server side of remote commands: handlers by command name, and the
// dispatch of a request that arrived on a connection.
//
// Contract:
// - Command names are unique program-wide: a second registration of a name is a
//   programming error (std::logic_error). The registry is filled during initialisation.
// - dispatch never fails: Transient becomes a TransientError reply, Fatal a FatalError
//   reply, and anything else (a value that does not decode into a valid argument, a
//   fault of the command, an unknown command name) a FatalError naming the command, so
//   that nothing a peer sends ends a server.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "remote/Codec.h"
#include "remote/Connection.h"
#include "remote/Lwt.h"
#include "remote/Message.h"
#include "startup/Util.h"

namespace Remote {

// A result ready to be appended to the reply.
using ResultEncoder = std::function<Encoded(BufferList)>;
using ServerHandler = std::function<Lwt::Promise<ResultEncoder>(Connection&, const Bytes& packet)>;

void registerCommand(const std::string& name, ServerHandler handler);
bool commandRegistered(const std::string& name);

// The text of the error reply to a command this build does not know; a caller that
// has an older road for what it asked can recognise it and take that road.
std::string unknownCommandText(const std::string& name);
// Whether e is the failure a caller of command `name` gets from a peer that answered so.
bool isUnknownCommand(std::exception_ptr e, const std::string& name);

Lwt::Promise<Reply> dispatch(Connection& connection, const std::string& command, Bytes packet);

// The command registry as it is now.
Util::Restorer saveCommands();

}  // namespace Remote
