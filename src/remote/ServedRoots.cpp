/*
 * Keeps one process-wide list of roots and decides by string comparison whether a path lies inside
 * one. checkServedPath tries the listed roots through isUnder, while checkUnderRoot tests the
 * single root it is given and ignores the list. As long as nothing is registered, checkServedPath
 * refuses every path.
 */
#include "remote/ServedRoots.h"

#include <algorithm>
#include <vector>

#include "startup/Util.h"

namespace Remote {

namespace {

std::vector<Fspath::Fspath>& servedRoots() {
  static std::vector<Fspath::Fspath> r;
  return r;
}

bool isUnder(const Fspath::Fspath& rootPath, const Fspath::Fspath& path) {
  const std::string& root = rootPath.str();
  const std::string& fspath = path.str();
  if (fspath.empty() || fspath[0] != '/') return false;
  if (fspath.find("/../") != std::string::npos || Util::endsWith(fspath, "/..") ||
      fspath.find("/./") != std::string::npos || Util::endsWith(fspath, "/.") ||
      fspath.find('\0') != std::string::npos)
    return false;
  if (fspath == root) return true;
  // The added slash keeps siblings out: root /a/b gives the prefix /a/b/, which /a/b/c matches and
  // /a/bc does not. The root / already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  return fspath.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void registerServedRoot(const Fspath::Fspath& root) {
  if (std::find(servedRoots().begin(), servedRoots().end(), root) == servedRoots().end())
    servedRoots().push_back(root);
}

bool servesRoots() { return !servedRoots().empty(); }

void checkServedPath(const Fspath::Fspath& fspath) {
  for (const Fspath::Fspath& root : servedRoots())
    if (isUnder(root, fspath)) return;
  throw Util::Fatal("The other host asked for " + fspath.str() + ", which is not inside a replica of this host");
}

void checkUnderRoot(const Fspath::Fspath& root, const Fspath::Fspath& fspath) {
  if (!isUnder(root, fspath))
    throw Util::Fatal("The other host asked for " + fspath.str() + ", which is not inside the replica " + root.str());
}

Util::Restorer saveServedRoots() {
  // The list is copied now, so running the result also drops roots registered since.
  return [saved = servedRoots()] { servedRoots() = saved; };
}

}  // namespace Remote
