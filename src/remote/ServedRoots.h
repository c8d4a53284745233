// ServedRoots: the replicas this process serves requests for (the roots the other host
// had canonized here, and the local roots of a client), and the checks that keep what
// the other host asks for inside them.
//
// Contract:
// - checkServedPath refuses (Util::Fatal) a path that is not one of the served roots
//   or under one; checkUnderRoot a path that is not the given root or under it.
// - A path is taken as under a root only when it is absolute and has no "." or ".."
//   component and no NUL byte: the roots are canonical, so a prefix is containment.
#pragma once

#include "paths/Fspath.h"
#include "startup/Util.h"

namespace Remote {

void registerServedRoot(const Fspath::Fspath& root);
bool servesRoots();
void checkServedPath(const Fspath::Fspath& fspath);
void checkUnderRoot(const Fspath::Fspath& root, const Fspath::Fspath& fspath);
// The served roots as they are now.
Util::Restorer saveServedRoots();

}  // namespace Remote
