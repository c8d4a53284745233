// Root: a replica as the whole program names it: the host it lives on and the
// canonical absolute path of the replica there. The remote command layer addresses
// roots in this type too, so there is one root type from the command line to the wire.
//
// Contract:
// - A local root runs its commands in this process; a remote root (even one whose
//   reported host name were empty) always goes through the connection to its host.
// - rootToString, rootHostName and compareRoots are the forms shown to users and the
//   order the archive names and the canonical root order follow.
#pragma once

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "paths/Fspath.h"

namespace Common {

struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};
// A host reached through a connection; the name is the one the server reports.
struct RemoteHost {
  std::string host;
  auto fields() { return std::tie(host); }
  auto fields() const { return std::tie(host); }
  friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
};
using Host = std::variant<Local, RemoteHost>;

struct Root {
  Host host;
  Fspath::Fspath fspath;
  friend bool operator==(const Root&, const Root&) = default;
};

bool isLocal(const Root& r);
// The remote host of a root, or nullptr for a local one.
const RemoteHost* remoteHost(const Root& r);
// "local" for a local root, else the host name.
std::string rootHostName(const Root& r);
// The fspath text, or "//" + host + "/" + fspath text.
std::string rootToString(const Root& r);
// Local roots first; remote ones by host name, then fspath text (byte order).
int compareRoots(const Root& a, const Root& b);
std::vector<Root> sortRoots(std::vector<Root> roots);

}  // namespace Common
