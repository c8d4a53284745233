// Update (maintenance): how propagation and reconciliation fold what they did back into
// the in-memory archive of each root.
//
// Contract:
// - Changes made for an item are deferred: the root commands register them under the
//   item's transaction id and they take effect only when that transaction soft-commits;
//   a roll-back drops them. Only the change registered last under an id counts, and it
//   reads the archive as it is when it runs. markEqual changes the archive at once.
// - Every path result is the path as the archive spells it (the archived key's spelling
//   of each name that the case rule finds equal), so callers address the replica with
//   the spelling already on disk.
// - Replacing the entry at one path costs O(depth x log(width)) and copies no
//   directory's children; the rest of the archive is shared with the old one.
// - A directory that a walk of this process invented on the way to a path (its
//   properties Props::dummy, never read from an archive file) disappears again when the
//   last entry below it is removed; any other directory stays, even when empty. What the
//   walks of restriction paths made up and nothing filled is dropped before an archive
//   is written (pruneWalkedPaths), so both hosts write the same.
// - Recorded entries hold only synchronized properties and never an ignored path.
// - Failures the user can cause are Util::Transient: "Destination updated during
//   synchronization" (checkNoUpdates) and "The file %s was incorrectly transferred
//   (fingerprint mismatch)" (replaceArchive with verification). Nothing here touches the
//   replicas except re-reading transferred files and the current-version stash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "archive/Common.h"
#include "archive/Tree.h"
#include "fs/Props.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "remote/Lwt.h"

namespace Update {

using Common::Archive;
using Common::UpdateItem;

using ContentTree = Tree::Tree<Name::Name, Common::UpdateContent>;
using ContentPairTree = Tree::Tree<Name::Name, std::pair<Common::UpdateContent, Common::UpdateContent>>;
// Where a copied subtree lives before it reaches its final path: (working directory,
// path relative to it).
using Location = std::optional<std::pair<Fspath::Fspath, Path::Path>>;

// Declares "updateArchive", "replaceArchive", "updateProps", "checkNoUpdates" and
// "markEqual"; the second and later calls do nothing.
void initMaintenanceCommands();

// ---------------------------------------------------------------- archive surgery

// Computes the new entry at a path from the old one (NoArchive when there is none) and
// the path as the archive spells it.
using EntryUpdate = std::function<Archive(const Archive& old, const Path::Path& spelledPath)>;

// The archive with the entry at here + rest replaced by f's result, and here + rest as
// the archive spells it. `fspath` names the root (for the debug line and for telling
// invented directories of this root from recorded ones).
std::pair<Archive, Path::Path> updatePathInArchive(const Archive& archive, const Fspath::Fspath& fspath,
                                                   const Path::Path& here, const Path::Path& rest,
                                                   const EntryUpdate& f);

// Records that a walk of this process made up the directory at `path` of the root's
// archive with Props::dummy (update detection's path descent does so too).
void noteInventedDirectory(const std::string& thisRoot, const Path::Path& path);
// Records that update detection walked a restriction path of the root, leaving an entry
// (NoArchive where nothing was found) and maybe invented directories on its way.
void noteWalkedPath(const std::string& thisRoot, const Path::Path& path);
// The archive without what the walks of the noted paths made up and nothing has filled
// since: their empty entries and the invented directories left holding nothing. Such
// records help propagation spell paths during a run but must not outlive it: the two
// hosts walk as far as their own disks allow, so they would differ, and a later scan
// would take a made-up directory for one that was synchronized. Forgets the noted paths;
// nullopt when there was nothing to drop.
std::optional<Archive> pruneWalkedPaths(const std::string& thisRoot, const Archive& archive);
// Forgets the inventions of a root (its archive was read again from its file).
void forgetInventedDirectories(const std::string& thisRoot);

// The subtree as it may be recorded: ignored paths dropped, unsynchronized properties
// stripped.
Archive stripForArchive(const Path::Path& path, const Archive& archive);

// The entry after a properties-only propagation (update u of the source, then newProps
// laid over it); combinations that cannot arise are std::logic_error.
Archive propsUpdated(const Archive& entry, const std::optional<Props::Props>& newProps, const UpdateItem& u);

// ---------------------------------------------------------------- host side

std::pair<Path::Path, Archive> updateArchiveLocal(const Fspath::Fspath& fspath, const Path::Path& path,
                                                  const UpdateItem& u, int id);
Path::Path replaceArchiveLocal(const Fspath::Fspath& fspath, const Path::Path& path, const Location& location,
                               const Archive& archive, int id, bool verify);
Path::Path updatePropsLocal(const Fspath::Fspath& fspath, const Path::Path& path,
                            const std::optional<Props::Props>& newProps, const UpdateItem& u, int id);
void checkNoUpdatesLocal(const Fspath::Fspath& fspath, const Path::Path& path, const UpdateItem& u);
void markEqualLocal(const Fspath::Fspath& fspath, const ContentTree& tree);

// ---------------------------------------------------------------- client side

Lwt::Promise<std::pair<Path::Path, Archive>> updateArchive(const Common::Root& root, const Path::Path& path,
                                                           const UpdateItem& u, int id);
Lwt::Promise<Path::Path> replaceArchive(const Common::Root& root, const Path::Path& path, const Location& location,
                                        const Archive& archive, int id, bool verify);
Lwt::Promise<Path::Path> updateProps(const Common::Root& root, const Path::Path& path,
                                     const std::optional<Props::Props>& newProps, const UpdateItem& u, int id);
Lwt::Promise<void> checkNoUpdates(const Common::Root& root, const Path::Path& path, const UpdateItem& u);

// Records at once, on both roots, the paths that the two replicas changed in the same
// way (first components for root1, second for root2); runs the event loop until both
// are done.
void markEqual(const Common::Root& root1, const Common::Root& root2, const ContentPairTree& equal);
// The same on the two installed roots of the run.
void markEqual(const ContentPairTree& equal);

}  // namespace Update
