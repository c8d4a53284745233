// Lock: lock files that keep a second run away from the same archives.
//
// Contract:
// - acquire is atomic: of two processes racing for the same path, exactly one gets
//   true. On a Windows host it is an exclusive creation; on a Unix host a hard link
//   from a private temporary file, which stays atomic on file systems where exclusive
//   creation is not (network file systems). The temporary file never outlives the call.
// - acquire's system errors are Util::Transient "Error in Lock.acquire:\n...";
//   isLocked's are Util::Transient with "Lock.test". release never fails.
#pragma once

#include "paths/Fspath.h"

namespace Lock {

// True when this call created the lock file; false when it already existed.
bool acquire(const Fspath::Fspath& path);
// Removes the lock file; a missing file or any other failure is ignored.
void release(const Fspath::Fspath& path);
// Whether the lock file exists.
bool isLocked(const Fspath::Fspath& path);

}  // namespace Lock
