/*
 * Keeps the process's open links in one list searched by host name, sharing ownership of each and
 * lending out plain references.
 */
#include "remote/Connection.h"

#include <utility>
#include <vector>

namespace Remote {

namespace {

std::vector<std::pair<std::string, std::shared_ptr<Connection>>>& connections() {
  static std::vector<std::pair<std::string, std::shared_ptr<Connection>>> c;
  return c;
}

}  // namespace

void addHostConnection(const std::string& host, std::shared_ptr<Connection> connection) {
  // Lookup stops at the first match, so an older entry left here would hide the new link.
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

Util::Restorer saveConnections() {
  // The copy shares ownership, so links removed meanwhile stay alive for restoring.
  return [saved = connections()] { connections() = saved; };
}

}  // namespace Remote
