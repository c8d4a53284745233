/*
 * Compares the two replicas' update items path by path and puts each outcome in one of two trees:
 * paths that need action, and paths both sides changed to the same contents. A recursive descent
 * keeps the trees positioned on the path being examined, so every enter needs its matching leave.
 * Equal paths go to the maintenance hooks in slices during the walk, with the rest handed over and
 * committed before the item list is built. The other tree is flattened and sorted, and only then
 * does the force or prefer choice overwrite the items' mutable directions.
 */
#include "recon/Recon.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Props.h"
#include "recon/Sortri.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Recon {

using namespace Common;

Prefs::Pref<std::string> force;
Prefs::Pref<std::string> prefer;

namespace {

// The roots are asked for inside the lambda, when a tree is handed over, because this object is
// built during static initialization and must use the roots installed later.
ArchiveMaintenance archiveModule() {
  return {[](const EqualTree& tree) {
            auto [root1, root2] = Globals::roots();
            Update::markEqual(root1, root2, tree);
          },
          [] { Update::commitUpdates(); }};
}

ArchiveMaintenance maintenance = archiveModule();

// Equal paths go to the archives in pieces of this many, so that a first run over large
// identical replicas never builds one huge tree or one huge remote request.
constexpr int equalFlushSize = 5000;

enum class Side { One, Two };

// Without a WasPresent record the old kind is ABSENT, so a newly created path is reported as
// coming from nothing.
FileKind previousKind(const PreviousState& p) {
  const auto* w = std::get_if<WasPresent>(&p);
  return w ? w->kind : FileKind::ABSENT;
}

void handToMarkEqual(const EqualTree& tree) {
  if (maintenance.markEqual) {
    maintenance.markEqual(tree);
    return;
  }
  // An empty tree is accepted without a hook, since reconcileAll hands over the final tree even
  // when no path was equal.
  if (!Tree::isEmpty(tree)) throw Util::Fatal("Internal error: no archive maintenance to record equal paths");
}

// The two trees under construction and the equal-path bookkeeping of one reconcileAll.
class Walk {
 public:
  // Both trees descend together because it is not yet known which of them the path, or something
  // below it, will be added to.
  void enterBoth(const Name::Name& n) {
    unequal_ = Tree::enter(std::move(unequal_), n);
    equal_ = Tree::enter(std::move(equal_), n);
  }
  void leaveBoth() {
    unequal_ = Tree::leave(std::move(unequal_));
    equal_ = Tree::leave(std::move(equal_));
  }
  // Below a path changed on one side only, nothing can be equal, so the equal tree stays where it
  // is and only this one moves. Leave such a name with leaveUnequal, not leaveBoth.
  void enterUnequal(const Name::Name& n) { unequal_ = Tree::enter(std::move(unequal_), n); }
  void leaveUnequal() { unequal_ = Tree::leave(std::move(unequal_)); }

  void addUnequal(Replicas r) { unequal_ = Tree::add(std::move(unequal_), std::move(r)); }

  void addEqual(UpdateContent c1, UpdateContent c2) {
    equal_ = Tree::add(std::move(equal_), EqualContents(std::move(c1), std::move(c2)));
    someEqual_ = true;
    if (++counter_ == equalFlushSize) {
      counter_ = 0;
      // The slice happens in the middle of the descent, and the enclosing leaveBoth calls still
      // follow, so the fresh tree has to stand at the same depth as the one cut off.
      auto [done, fresh] = Tree::slice(std::move(equal_));
      equal_ = std::move(fresh);
      handToMarkEqual(done);
    }
  }

  Tree::Tree<Name::Name, Replicas> finishUnequal() { return Tree::finish(std::move(unequal_)); }
  EqualTree finishEqual() { return Tree::finish(std::move(equal_)); }
  bool someEqual() const { return someEqual_; }

 private:
  Tree::Unfinished<Name::Name, Replicas> unequal_ = Tree::start<Name::Name, Replicas>();
  Tree::Unfinished<Name::Name, EqualContents> equal_ = Tree::start<Name::Name, EqualContents>();
  int counter_ = 0;
  // Kept apart from the tree because slicing empties it: after exactly 5000 equal paths the final
  // tree holds none, yet a commit is still due.
  bool someEqual_ = false;
};

// Searches depth first in the order of the children and stops at the first error, so one message
// stands for a whole subtree.
std::optional<std::string> firstScanError(const UpdateItem& u) {
  if (const auto* e = std::get_if<ScanError>(&u)) return e->message;
  if (const auto* c = std::get_if<Change>(&u))
    if (const auto* d = std::get_if<ContentDir>(&c->content))
      for (const auto& [name, child] : d->children)
        if (auto m = firstScanError(child)) return m;
  return std::nullopt;
}

Replicas makeDiffer(ReplicaContent left, ReplicaContent right, Direction d) {
  // The direction is stored twice: the cell can be changed later, even through a const item, while
  // the plain copy keeps the original proposal that applyPreferredRoot tests.
  return Differ{std::move(left), std::move(right), Cell<Direction>(d), d};
}

// Both replicas changed the path and not in the same way.
Replicas twoSided(const UpdateItem& u1, const UpdateContent& x1, const UpdateItem& u2, const UpdateContent& x2,
                  FileKind k, Direction d) {
  // Passing true makes a directory with kept properties count as Modified, since only its children
  // changed. Otherwise, facing a deletion on the other side, it would show as Unchanged in a
  // conflict.
  return checkForErrors(makeDiffer(replicaContent(u1, x1, k, true), replicaContent(u2, x2, k, true), d));
}

// The unchanged side has no update to describe it, so its content is made up from the archive's
// previous state. For a file created in replica 2, the left side becomes ABSENT, Unchanged, with
// dummy properties, and the direction is from 2 to 1.
Replicas oneSided(const UpdateItem& u, const UpdateContent& x, const PreviousState& p, Side side) {
  FileKind k = previousKind(p);
  ReplicaContent changed = replicaContent(u, x, k, false);
  const auto* w = std::get_if<WasPresent>(&p);
  ReplicaContent other{k, Status::Unchanged, w ? w->props : Props::dummy, UpdateItem(NoChange{})};
  if (side == Side::One) return makeDiffer(std::move(changed), std::move(other), Direction::Replica1ToReplica2);
  return makeDiffer(std::move(other), std::move(changed), Direction::Replica2ToReplica1);
}

void reconcileOneSide(Walk& walk, const UpdateItem& u, Side side) {
  if (std::holds_alternative<NoChange>(u)) return;
  if (const auto* e = std::get_if<ScanError>(&u)) {
    walk.addUnequal(CannotSync{e->message});
    return;
  }
  const Change& c = std::get<Change>(u);
  const auto* dir = std::get_if<ContentDir>(&c.content);
  // Only a directory that already was one is taken apart. A new directory, or one replacing a
  // file, falls through to a single item for the whole subtree, which is why that item is searched
  // for scan errors below it.
  if (dir && previousKind(c.previous) == FileKind::DIRECTORY) {
    // The children carry their own items (and their own errors).
    if (dir->propsChange == PropsChange::PropsAltered) walk.addUnequal(oneSided(u, c.content, c.previous, side));
    for (const auto& [name, child] : dir->children) {
      walk.enterUnequal(name);
      reconcileOneSide(walk, child, side);
      walk.leaveUnequal();
    }
    return;
  }
  walk.addUnequal(checkForErrors(oneSided(u, c.content, c.previous, side)));
}

void reconcile(Walk& walk, const Path::Path& path, const UpdateItem& u1, const UpdateItem& u2);

// Merges the two child lists in one pass, which relies on both being sorted by Name::compare. With
// children a, c on one side and b, c on the other, it visits a against unchanged, then unchanged
// against b, then c against c.
void reconcileChildren(Walk& walk, const Path::Path& path, const ContentDir& d1, const ContentDir& d2) {
  static const UpdateItem unchanged = NoChange{};
  auto visit = [&](const Name::Name& name, const UpdateItem& i1, const UpdateItem& i2) {
    walk.enterBoth(name);
    reconcile(walk, Path::child(path, name), i1, i2);
    walk.leaveBoth();
  };
  auto a = d1.children.begin(), b = d2.children.begin();
  while (a != d1.children.end() || b != d2.children.end()) {
    // An exhausted list must not be dereferenced, so its end decides the comparison: 1 takes the
    // next child from the second list, -1 from the first.
    int c = a == d1.children.end()   ? 1
            : b == d2.children.end() ? -1
                                     : Name::compare(a->first, b->first);
    if (c == 0) {
      visit(a->first, a->second, b->second);
      ++a, ++b;
    } else if (c < 0) {
      visit(a->first, a->second, unchanged);
      ++a;
    } else {
      visit(b->first, unchanged, b->second);
      ++b;
    }
  }
}

void reconcileBothChanged(Walk& walk, const Path::Path& path, const UpdateItem& u1, const Change& ch1,
                          const UpdateItem& u2, const Change& ch2) {
  const UpdateContent &c1 = ch1.content, &c2 = ch2.content;
  // The old kind is read from replica 1's change and used for both sides of the item.
  FileKind k = previousKind(ch1.previous);
  auto conflict = [&](const UpdateContent& x1, const UpdateContent& x2) {
    walk.addUnequal(twoSided(u1, x1, u2, x2, k, Direction::Conflict));
  };

  if (std::holds_alternative<ContentAbsent>(c1) && std::holds_alternative<ContentAbsent>(c2)) {
    walk.addEqual(c1, c2);
    return;
  }
  const auto *f1 = std::get_if<ContentFile>(&c1), *f2 = std::get_if<ContentFile>(&c2);
  if (f1 && f2) {
    // A null pointer here means that the file's data did not change, only its properties.
    const auto *n1 = std::get_if<DataUpdated>(&f1->data), *n2 = std::get_if<DataUpdated>(&f2->data);
    bool similar = Props::isSimilar(f1->props, f2->props);
    if (!n1 && !n2) {
      if (similar)
        walk.addEqual(c1, c2);
      else
        conflict(c1, c2);
    } else if (!n1 || !n2) {
      // New contents on one side and only new properties on the other is a conflict, even when the
      // properties are similar.
      conflict(c1, c2);
    } else if (n1->fingerprint == n2->fingerprint) {
      // The contents agree; only the properties can conflict.
      if (similar)
        walk.addEqual(c1, c2);
      else
        conflict(ContentFile{f1->props, DataSame{}}, ContentFile{f2->props, DataSame{}});
    } else if (Globals::shouldMerge(path)) {
      // Merge becomes the default direction in place of Conflict, so "prefer" later leaves this
      // item alone, while "force" still overrides it.
      walk.addUnequal(twoSided(u1, c1, u2, c2, k, Direction::Merge));
    } else {
      conflict(c1, c2);
    }
    return;
  }
  const auto *d1 = std::get_if<ContentDir>(&c1), *d2 = std::get_if<ContentDir>(&c2);
  if (d1 && d2) {
    bool kept1 = d1->propsChange == PropsChange::PropsKept, kept2 = d2->propsChange == PropsChange::PropsKept;
    if (!(kept1 && kept2)) {
      if (Props::isSimilar(d1->props, d2->props)) {
        // The entry carries no children, so it speaks for the directory's own properties only; the
        // children are judged one by one afterwards.
        walk.addEqual(ContentDir{d1->props, {}, PropsChange::PropsKept, false},
                      ContentDir{d2->props, {}, PropsChange::PropsKept, false});
      } else {
        // The side that altered its properties is the source: if replica 1 kept its own, the
        // direction is 2 to 1. If both altered them differently, it is a conflict.
        Direction d = kept1 ? Direction::Replica2ToReplica1 : kept2 ? Direction::Replica1ToReplica2 : Direction::Conflict;
        // Not checked for errors: the children get items of their own.
        walk.addUnequal(makeDiffer(replicaContent(u1, c1, FileKind::DIRECTORY, false),
                                   replicaContent(u2, c2, FileKind::DIRECTORY, false), d));
      }
    }
    // The children are visited whatever became of the directory's properties, so a property
    // conflict does not hold back the changes below it.
    reconcileChildren(walk, path, *d1, *d2);
    return;
  }
  const auto *l1 = std::get_if<ContentSymlink>(&c1), *l2 = std::get_if<ContentSymlink>(&c2);
  // Links with the same target are equal; no properties are compared.
  if (l1 && l2 && l1->target == l2->target) {
    walk.addEqual(c1, c2);
    return;
  }
  // What remains is a conflict: different kinds, a deletion against a change, or links with
  // different targets.
  conflict(c1, c2);
}

// A scan error on either side settles the path before any change is looked at, even if the other
// side is unchanged. Replica 1's error is reported first, and the message gets no root prefix
// here.
void reconcile(Walk& walk, const Path::Path& path, const UpdateItem& u1, const UpdateItem& u2) {
  if (const auto* e = std::get_if<ScanError>(&u1)) {
    walk.addUnequal(CannotSync{e->message});
    return;
  }
  if (const auto* e = std::get_if<ScanError>(&u2)) {
    walk.addUnequal(CannotSync{e->message});
    return;
  }
  const auto *ch1 = std::get_if<Change>(&u1), *ch2 = std::get_if<Change>(&u2);
  if (!ch1 && !ch2) return;
  if (ch1 && !ch2) return reconcileOneSide(walk, u1, Side::One);
  if (!ch1 && ch2) return reconcileOneSide(walk, u2, Side::Two);
  reconcileBothChanged(walk, path, u1, *ch1, u2, *ch2);
}

// An unchanged path and a scan error both count as not gone; a directory counts as gone when its
// scan marked it emptied.
bool isGone(const UpdateItem& u) {
  const auto* c = std::get_if<Change>(&u);
  if (!c) return false;
  if (std::holds_alternative<ContentAbsent>(c->content)) return true;
  const auto* d = std::get_if<ContentDir>(&c->content);
  return d && d->emptied;
}

// The two `root` texts in the order the user gave them (the preference keeps the most
// recent first).
std::pair<std::string, std::string> userRootTexts() {
  const Prefs::StringList& roots = Globals::root.get();
  // If the user gave A and then B, the list is {B, A}: r1 is roots[1], A, and r2 is roots[0], B. A
  // root that was not given becomes an empty text.
  std::string r1 = roots.size() >= 1 ? roots[roots.size() - 1] : "";
  std::string r2 = roots.size() >= 2 ? roots[roots.size() - 2] : "";
  return {r1, r2};
}

// Returns the current direction wherever time cannot decide: both sides deleted, equal times, or a
// deletion under "older".
Direction byTime(DirectionChoice choice, const Differ& d) {
  bool deleted1 = d.left.status == Status::Deleted, deleted2 = d.right.status == Status::Deleted;
  Direction current = d.direction.get();
  if (deleted1 && deleted2) return current;
  if (deleted1 || deleted2) {
    // An existing file wins over a deletion only for "newer"; "older" leaves the choice.
    if (choice == DirectionChoice::Older) return current;
    return deleted1 ? Direction::Replica2ToReplica1 : Direction::Replica1ToReplica2;
  }
  double t1 = Props::modTimeValue(d.left.props), t2 = Props::modTimeValue(d.right.props);
  if (t1 == t2) return current;
  // With times 200 and 100, "newer" gives 200 > 100, so replica 1 is the source; "older" gives 200
  // < 100, which is false, so replica 2 is.
  bool firstWins = choice == DirectionChoice::Newer ? t1 > t2 : t1 < t2;
  return firstWins ? Direction::Replica1ToReplica2 : Direction::Replica2ToReplica1;
}

}  // namespace

// Replaces both hooks for the whole process. Either may be empty, which is noticed only when equal
// paths need it.
void setArchiveMaintenance(ArchiveMaintenance hooks) { maintenance = std::move(hooks); }
const ArchiveMaintenance& archiveMaintenance() { return maintenance; }

// The content may differ from the one inside u, as when reconcileBothChanged passes DataSame for
// files with equal fingerprints. The whole of u still travels with the result, so checkForErrors
// can search it.
ReplicaContent replicaContent(const UpdateItem& u, const UpdateContent& content, FileKind k, bool childChanged) {
  ReplicaSide side = Common::replicaContent(content, k);
  if (const auto* d = std::get_if<ContentDir>(&content))
    if (k == FileKind::DIRECTORY && d->propsChange == PropsChange::PropsKept)
      side.status = childChanged ? Status::Modified : Status::Unchanged;
  return ReplicaContent{side.kind, side.status, std::move(side.props), u};
}

Replicas checkForErrors(Replicas replicas) {
  const auto* d = std::get_if<Differ>(&replicas);
  if (!d) return replicas;
  // The left side is searched first, so if both sides hold errors only root 1's is reported.
  if (auto m = firstScanError(d->left.update)) return CannotSync{"[root 1]: " + *m};
  if (auto m = firstScanError(d->right.update)) return CannotSync{"[root 2]: " + *m};
  return replicas;
}

Result reconcileAll(const std::vector<UpdatePair>& updates) { return reconcileAll(Globals::path.get(), updates); }

Result reconcileAll(const std::vector<Path::Path>& paths, const std::vector<UpdatePair>& updates) {
  Trace::status("Reconciling changes");
  Util::debug("recon", [] { Util::printMessage("reconcileAll\n"); });
  if (paths.size() != updates.size())
    throw std::logic_error(Util::format("reconcileAll: %zu paths but %zu update pairs", paths.size(), updates.size()));

  // Indices are sorted instead of the paths, so that paths[i] and updates[i] stay paired: for
  // paths b, a the order is {1, 0}. The stable sort keeps repeated paths in the order given.
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return Path::compare(paths[a], paths[b]) < 0; });

  Result result;
  Walk walk;
  for (size_t i : order) {
    const Path::Path& path = paths[i];
    const auto& [u1, u2] = updates[i];
    std::vector<Name::Name> names = Path::components(path);
    // The walk starts at the root of both trees, so every component of a restricted path is
    // entered first, and left again once it is reconciled.
    for (const Name::Name& n : names) walk.enterBoth(n);
    reconcile(walk, path, u1, u2);
    for (size_t j = 0; j < names.size(); ++j) walk.leaveBoth();
    // Listed only if the path is gone on exactly one side; a deletion made in both replicas needs
    // no mention.
    if (isGone(u1) != isGone(u2)) result.emptiedPaths.push_back(path);
  }
  // Each emptied path went to the front of the list.
  std::reverse(result.emptiedPaths.begin(), result.emptiedPaths.end());

  Tree::Tree<Name::Name, Replicas> unequal = walk.finishUnequal();
  Util::debug("recon", [&] { Util::printMessage("reconcile: %d results\n", static_cast<int>(Tree::size(unequal))); });

  // Hands over what is left since the last slice. It must come before the commit, which covers all
  // the slices together.
  handToMarkEqual(walk.finishEqual());
  if (walk.someEqual()) {
    if (!maintenance.commitUpdates) throw Util::Fatal("Internal error: no archive maintenance to commit equal paths");
    maintenance.commitUpdates();
  }

  std::vector<ReconItem> items;
  Tree::iterWithPath(
      unequal, Path::empty(), [](const Path::Path& p, const Name::Name& n) { return Path::child(p, n); },
      [&](const Path::Path& p, const Replicas& r) { items.push_back(ReconItem{p, r}); });
  result.items = Sortri::sortReconItems(std::move(items));
  // Runs after the sort, so the order of the items reflects the proposed directions and not the
  // preferred ones.
  applyPreferredRoot(result.items);
  result.thereAreEqualUpdates = walk.someEqual();
  return result;
}

// ---------------------------------------------------------------- preferred root

PreferredRoot lookupPreferredRoot() {
  // "force" is looked at first, so "prefer" has no effect when both are set. An empty root in the
  // result means that neither is.
  const std::string& f = force.get();
  if (!f.empty()) {
    if (!Props::times.get() && (f == "newer" || f == "older"))
      throw Util::Transient(Util::format("The 'force=%s' preference can only be used with 'times=true'", f.c_str()));
    return {f, PreferMode::Force};
  }
  if (!prefer.get().empty()) return {prefer.get(), PreferMode::Prefer};
  return {"", PreferMode::Prefer};
}

DirectionChoice root2direction(const std::string& text) {
  // The two keywords are tested before the roots. Any other text must match a root exactly as the
  // user wrote it, and the root named becomes the source of the changes.
  if (text == "older") return DirectionChoice::Older;
  if (text == "newer") return DirectionChoice::Newer;
  const std::pair<std::string, std::string> roots = userRootTexts();
  const std::string& r1 = roots.first;
  const std::string& r2 = roots.second;
  Util::debug("recon", [&] {
    Util::printMessage("root2direction called to choose %s from %s and %s\n", text.c_str(), r1.c_str(), r2.c_str());
  });
  if (text == r1) return DirectionChoice::Replica1ToReplica2;
  if (text == r2) return DirectionChoice::Replica2ToReplica1;
  throw Util::Fatal(Util::format(
      "%s (given as argument to 'prefer' or 'force' preference)\nis not one of the current roots:\n  %s\n  %s",
      text.c_str(), r1.c_str(), r2.c_str()));
}

void checkPreferredRoot() {
  PreferredRoot p = lookupPreferredRoot();
  // The direction is discarded; the call is made for the exception it throws on a text that names
  // no root.
  if (!p.root.empty()) root2direction(p.root);
}

void applyPreferredRoot(const std::vector<ReconItem>& items) {
  PreferredRoot preferred = lookupPreferredRoot();
  if (preferred.root.empty()) return;
  DirectionChoice choice = root2direction(preferred.root);
  for (const ReconItem& item : items) {
    const auto* d = std::get_if<Differ>(&item.replicas);
    if (!d) continue;
    // The default direction is tested, not the current one. For a change made only in replica 2,
    // proposed as 2 to 1, "prefer" root 1 changes nothing, while "force" root 1 turns it into 1 to
    // 2 and so undoes the change.
    if (preferred.mode == PreferMode::Prefer && d->defaultDirection != Direction::Conflict) continue;
    switch (choice) {
      case DirectionChoice::Replica1ToReplica2: d->direction.set(Direction::Replica1ToReplica2); break;
      case DirectionChoice::Replica2ToReplica1: d->direction.set(Direction::Replica2ToReplica1); break;
      case DirectionChoice::Newer:
      case DirectionChoice::Older: d->direction.set(byTime(choice, *d)); break;
    }
  }
}

// Both preferences default to an empty text, which lookupPreferredRoot takes as no preferred root.
void init() {
  force = Prefs::createString(
      "force", "", "force changes from this replica to the other",
      "The value names one of the two roots, written exactly as that root is given to the root "
      "preference. Every difference is then propagated from that root to the other one, also "
      "changes made only in the other replica: a run mirrors one replica onto the other instead of "
      "synchronizing them. The values newer and older propagate, for each item, the side with the "
      "later (earlier) modification time; they need times=true. Use it only when you are sure "
      "that the other replica's changes may be lost.");
  prefer = Prefs::createString(
      "prefer", "", "choose this replica's version for conflicting changes",
      "The value names one of the two roots, as for force. Conflicting changes are then resolved in "
      "favour of that root instead of being left to the user; other changes are propagated as "
      "usual. The values newer and older choose, for each conflict, the side with the later "
      "(earlier) modification time.");
}

}  // namespace Recon
