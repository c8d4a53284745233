// Stasher: what happens to the objects of a replica that propagation deletes or
// replaces, and to the current version of a path when the archive records a new one.
//
// Contract:
// - removeAndBackupAsAppropriate removes the object at fspath+path (a file, a link or a
//   whole tree; nothing when there is none). rootFspath+rootPath names the object
//   within its replica. No backup is kept yet: shouldBackup answers false for every
//   path, so every object handed over is removed.
// - stashCurrentVersion keeps nothing yet: shouldBackupCurrent answers false.
// - System errors become Util::Transient errors for the operations
//   "removeAndBackupAsAppropriate" and "stashCurrentVersion".
#pragma once

#include "paths/Fspath.h"
#include "paths/Path.h"

namespace Stasher {

// Whether a replaced or deleted object at this replica path would be kept.
bool shouldBackup(const Path::Path& rootPath);
// Whether the version the archive records for this path is kept as version 0.
bool shouldBackupCurrent(const Path::Path& path);

void removeAndBackupAsAppropriate(const Fspath::Fspath& fspath, const Path::Path& path,
                                  const Fspath::Fspath& rootFspath, const Path::Path& rootPath);

void stashCurrentVersion(bool recursive, const Fspath::Fspath& fspath, const Path::Path& path);

}  // namespace Stasher
