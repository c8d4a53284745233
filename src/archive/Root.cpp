/*
 * Tells local roots from remote ones by the variant alternative alone, and builds on that test
 * their display text and the order used for sorting.
 */
#include "archive/Root.h"

#include <algorithm>

namespace Common {

bool isLocal(const Root& r) { return std::holds_alternative<Local>(r.host); }

const RemoteHost* remoteHost(const Root& r) { return std::get_if<RemoteHost>(&r.host); }

std::string rootHostName(const Root& r) {
  if (const RemoteHost* remote = remoteHost(r)) return remote->host;
  return "local";
}

std::string rootToString(const Root& r) {
  if (const RemoteHost* remote = remoteHost(r)) return "//" + remote->host + "/" + r.fspath.str();
  return r.fspath.str();
}

// std::string::compare fixes only the sign of its result, so 5 becomes 1 and -3 becomes -1.
static int sign(int c) { return (c > 0) - (c < 0); }

int compareRoots(const Root& a, const Root& b) {
  const RemoteHost* ra = remoteHost(a);
  const RemoteHost* rb = remoteHost(b);
  if (!ra && rb) return -1;
  if (ra && !rb) return 1;
  if (ra && rb) {
    int c = ra->host.compare(rb->host);
    if (c != 0) return sign(c);
  }
  return sign(a.fspath.str().compare(b.fspath.str()));
}

std::vector<Root> sortRoots(std::vector<Root> roots) {
  // Stable, so roots that compare equal keep their given order.
  std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return compareRoots(a, b) < 0; });
  return roots;
}

}  // namespace Common
