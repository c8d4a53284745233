#include "remote/ServedRoots.h"

#include <algorithm>
#include <vector>

#include "startup/Util.h"

namespace Remote {

namespace {

std::vector<std::string>& servedRoots() {
  static std::vector<std::string> r;
  return r;
}

bool isUnder(const std::string& root, const std::string& fspath) {
  if (fspath.empty() || fspath[0] != '/') return false;
  if (fspath.find("/../") != std::string::npos || Util::endsWith(fspath, "/..") ||
      fspath.find("/./") != std::string::npos || Util::endsWith(fspath, "/.") ||
      fspath.find('\0') != std::string::npos)
    return false;
  if (fspath == root) return true;
  std::string prefix = root == "/" ? root : root + "/";
  return fspath.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void registerServedRoot(const std::string& fspath) {
  if (std::find(servedRoots().begin(), servedRoots().end(), fspath) == servedRoots().end())
    servedRoots().push_back(fspath);
}

bool servesRoots() { return !servedRoots().empty(); }

void checkServedPath(const std::string& fspath) {
  for (const std::string& root : servedRoots())
    if (isUnder(root, fspath)) return;
  throw Util::Fatal("The other host asked for " + fspath + ", which is not inside a replica of this host");
}

void checkUnderRoot(const std::string& root, const std::string& fspath) {
  if (!isUnder(root, fspath))
    throw Util::Fatal("The other host asked for " + fspath + ", which is not inside the replica " + root);
}

Util::Restorer saveServedRoots() {
  return [saved = servedRoots()] { servedRoots() = saved; };
}

}  // namespace Remote
