// Recon: turns the two replicas' update items into reconciliation items.
//
// Contract:
// - reconcileAll walks the paths of the restriction in Path::compare order and gives one
//   item per path that needs action, in the order of Sortri, with the "prefer"/"force"
//   choice applied to the mutable direction (the default direction keeps the proposal).
// - Paths both replicas changed the same way make no item: they are handed to the
//   archive-maintenance hook in pieces of at most 5000, and when there was any, the
//   archives are committed before reconcileAll returns.
// - Scan errors never fail reconciliation: they become CannotSync items, prefixed
//   "[root 1]: " or "[root 2]: " when found below the path of a Differ item.
// - A bad "force"/"prefer" is a Util::Transient (newer/older without times) or a
//   Util::Fatal (names no current root); checkPreferredRoot raises both at start-up.
// - Mismatched arguments (paths and updates of different lengths) are std::logic_error.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "archive/Tree.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "startup/Prefs.h"

namespace Recon {

extern Prefs::Pref<std::string> force;   // "force"
extern Prefs::Pref<std::string> prefer;  // "prefer"

// ---------------------------------------------------------------- archive maintenance seam

// The contents both replicas now hold at a path they changed identically.
using EqualContents = std::pair<Common::UpdateContent, Common::UpdateContent>;
using EqualTree = Tree::Tree<Name::Name, EqualContents>;

// markEqual records a tree of equal paths in both archives at once; commitUpdates
// commits both archives. By default they are Update's, on the installed roots; tests
// and other drivers may put their own in. Equal paths without them are Util::Fatal.
struct ArchiveMaintenance {
  std::function<void(const EqualTree&)> markEqual;
  std::function<void()> commitUpdates;
};
void setArchiveMaintenance(ArchiveMaintenance hooks);
const ArchiveMaintenance& archiveMaintenance();

// ---------------------------------------------------------------- reconciliation

using UpdatePair = std::pair<Common::UpdateItem, Common::UpdateItem>;

struct Result {
  std::vector<Common::ReconItem> items;
  bool thereAreEqualUpdates = false;
  std::vector<Path::Path> emptiedPaths;
};

// updates holds one pair per path of the `path` preference, in its order.
Result reconcileAll(const std::vector<UpdatePair>& updates);
// The same for an explicit restriction: updates[i] belongs to paths[i].
Result reconcileAll(const std::vector<Path::Path>& paths, const std::vector<UpdatePair>& updates);

// One side of an item: the replica content of u's change to content; a directory whose
// properties were kept counts as Modified when childChanged, else Unchanged.
Common::ReplicaContent replicaContent(const Common::UpdateItem& u, const Common::UpdateContent& content,
                                      Common::FileKind previousKind, bool childChanged);

// A Differ item holding a scan error anywhere in its two updates becomes CannotSync
// with the side's prefix; other items are returned as they are.
Common::Replicas checkForErrors(Common::Replicas replicas);

// ---------------------------------------------------------------- preferred root

enum class PreferMode { Force, Prefer };
struct PreferredRoot {
  std::string root;
  PreferMode mode;
  friend bool operator==(const PreferredRoot&, const PreferredRoot&) = default;
};
enum class DirectionChoice { Replica1ToReplica2, Replica2ToReplica1, Newer, Older };

PreferredRoot lookupPreferredRoot();
DirectionChoice root2direction(const std::string& text);
// Validates "force" and "prefer" (start-up).
void checkPreferredRoot();
// Sets the direction of the items the preferred root decides.
void applyPreferredRoot(const std::vector<Common::ReconItem>& items);

void init();

}  // namespace Recon
