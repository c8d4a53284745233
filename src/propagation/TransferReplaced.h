// TransferReplaced: the version of a file that a transfer is about to replace, kept open
// from the end of the transfer until just after the rename that puts the new version in
// its place, and then closed on a worker thread.
//
// Why: the last reference to a large file frees its blocks on disk, which on ext4 costs
// about 0.1 s per 100 MB. Without a descriptor held, the rename over the old version
// drops that last reference, so the loop's thread pays inside the rename while the other
// host waits for its answer. With one held, the rename only unlinks, and the close pays
// the rest on a worker.
//
// Contract:
// - hold(root, path, fd): fd is open on the file at root/path that a transfer read as
//   its previous version. Nothing is ever read or written through it here.
// - replacing(root, path) is called just before any rename onto root/path (the rename
//   hook of Os): what is held for that location is let go at the loop's next turn, after
//   the rename has happened, whether it succeeded or not.
// - At most `limit` descriptors are held at once: a transfer whose rename never comes
//   (it failed after the transfer) pushes nothing out of bounds, and its descriptor is
//   let go when later ones need the room. A location held again lets go of the first.
// - Letting go closes the descriptor on a worker thread; with no worker threads, on the
//   loop's thread at once. Only the loop's thread calls hold and replacing.
#pragma once

#include <cstddef>

#include "fs/Fd.h"
#include "paths/Fspath.h"
#include "paths/Path.h"

namespace TransferReplaced {

inline constexpr std::size_t limit = 8;

void hold(const Fspath::Fspath& root, const Path::Path& path, Fd::Fd fd);
void replacing(const Fspath::Fspath& root, const Path::Path& path);

// The number of descriptors held now, letting go of all of them, and waiting until
// every descriptor let go is closed (for tests, which start from none and leave none).
std::size_t heldCount();
void letGoAll();
void waitForClosing();

}  // namespace TransferReplaced
