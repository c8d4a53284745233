/*
 * Keeps the children of a directory in a height-balanced tree of reference-counted nodes, and
 * computes on the archives and updates built from it. Maps may share subtrees; a change goes
 * through own, which copies the shared nodes on its path, so other maps keep their contents. The
 * checksum and apply functions recurse through nested directories, the first checking the order of
 * names on its way. Decoding collects nodes in stored order and links them into a balanced tree,
 * or sorts them first when they were stored under the other case mode. Damage found in a nested
 * directory gains one name per level as it travels outward.
 */
#include "archive/Common.h"

#include <algorithm>
#include <stdexcept>

#include "paths/Case.h"
#include "startup/Util.h"

namespace Common {

// ---------------------------------------------------------------- children maps

namespace detail {

// Relaxed order is enough: the caller already reaches n through a live reference, so n cannot be
// freed meanwhile.
void retain(const ChildNode* n) noexcept {
  if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(const ChildNode* n) noexcept {
  // The sole owner needs no atomic decrement: nobody else can take a reference.
  if (n && (n->refs.load(std::memory_order_acquire) == 1 || n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    // A node holds one reference to each of its subtrees and gives both back before it goes; a
    // subtree that is still shared stops the recursion there.
    release(n->left);
    release(n->right);
    delete n;
  }
}

}  // namespace detail

namespace {

using detail::ChildNode;
using Entry = ArchiveChildren::Entry;

int heightOf(const ChildNode* n) { return n ? n->height : 0; }

// Both subtree heights must be right already, so changes are fixed from the bottom up. An empty
// tree has height 0 and a leaf 1.
void fixHeight(ChildNode* n) { n->height = 1 + std::max(heightOf(n->left), heightOf(n->right)); }

// Takes one reference to t and gives back a node that this reference alone owns:
// t itself when nobody else holds it, else a copy sharing t's subtrees.
ChildNode* own(const ChildNode* t) {
  // A count of one means no other map sees the node, so it can be changed in place.
  if (t->refs.load(std::memory_order_acquire) == 1) return const_cast<ChildNode*>(t);
  auto* copy = new ChildNode(t->entry);
  copy->height = t->height;
  copy->left = t->left;
  copy->right = t->right;
  // The copy takes its references before t is given back; if another thread has meanwhile dropped
  // its own, the release below frees t and would take the subtrees along.
  detail::retain(copy->left);
  detail::retain(copy->right);
  detail::release(t);
  return copy;
}

// Expects an owned n with a left child. The references move along with the links, so no count
// changes except inside own.
ChildNode* rotateRight(ChildNode* n) {
  ChildNode* l = own(n->left);
  n->left = l->right;
  // n is now below l, so its height must be settled before that of l.
  fixHeight(n);
  l->right = n;
  fixHeight(l);
  return l;
}

// Mirror image of rotateRight: needs an owned n with a right child.
ChildNode* rotateLeft(ChildNode* n) {
  ChildNode* r = own(n->right);
  n->right = r->left;
  fixHeight(n);
  r->left = n;
  fixHeight(r);
  return r;
}

// n is owned and its subtrees are balanced with heights differing by at most 2.
ChildNode* rebalance(ChildNode* n) {
  int bf = heightOf(n->left) - heightOf(n->right);
  if (bf > 1) {
    // A taller inner grandchild needs two rotations. With heights 1 and 2 under the left child and
    // 1 on the right, a single rotation would give subtrees of 1 and 3, still two apart. On equal
    // heights the single rotation is enough.
    if (heightOf(n->left->left) < heightOf(n->left->right)) n->left = rotateLeft(own(n->left));
    return rotateRight(n);
  }
  if (bf < -1) {
    if (heightOf(n->right->right) < heightOf(n->right->left)) n->right = rotateRight(own(n->right));
    return rotateLeft(n);
  }
  fixHeight(n);
  return n;
}

// Uses up the caller's reference to t and returns an owned root for the same place. The value is
// moved from only where it is stored, and added stays false when the key was there already.
const ChildNode* insert(const ChildNode* t, const Name::Name& key, Archive& value, bool& added) {
  if (!t) {
    added = true;
    return new ChildNode(Entry(key, std::move(value)));
  }
  ChildNode* n = own(t);
  int c = Name::compare(key, n->entry.first);
  if (c < 0) {
    n->left = insert(n->left, key, value, added);
  } else if (c > 0) {
    n->right = insert(n->right, key, value, added);
  } else {
    // The key is replaced too: names that compare equal may be spelled differently, and the new
    // spelling wins. The shape is unchanged, so nothing needs rebalancing here.
    n->entry.first = key;
    n->entry.second = std::move(value);
    return n;
  }
  return rebalance(n);
}

// Frees a node whose subtrees have been handed on already.
void dropDetached(ChildNode* n) {
  // Without clearing the links, release would also give back the subtrees that now belong to the
  // caller.
  n->left = n->right = nullptr;
  detail::release(n);
}

// Takes the smallest entry out of a tree that must not be empty, and returns what is left of it.
const ChildNode* removeMin(const ChildNode* t, std::optional<Entry>& out) {
  ChildNode* n = own(t);
  if (!n->left) {
    // The smallest node has no left child, so its right subtree can take its place. The link is
    // read first because dropDetached clears it.
    const ChildNode* right = n->right;
    out.emplace(std::move(n->entry));
    dropDetached(n);
    return right;
  }
  n->left = removeMin(n->left, out);
  return rebalance(n);
}

// The key must be in the tree, since own cannot take a null node; ArchiveChildren::remove looks it
// up beforehand.
const ChildNode* erase(const ChildNode* t, const Name::Name& key) {
  ChildNode* n = own(t);
  int c = Name::compare(key, n->entry.first);
  if (c < 0) {
    n->left = erase(n->left, key);
  } else if (c > 0) {
    n->right = erase(n->right, key);
  } else {
    // With one child or none, that child or null simply moves up.
    if (!n->left || !n->right) {
      const ChildNode* rest = n->left ? n->left : n->right;
      dropDetached(n);
      return rest;
    }
    // With two children the node stays and receives the next larger entry, the smallest of its
    // right subtree, which keeps the order intact.
    std::optional<Entry> successor;
    n->right = removeMin(n->right, successor);
    n->entry = std::move(*successor);
  }
  return rebalance(n);
}

// Moves entries lo up to but not including hi into new nodes. Taking the middle as root keeps
// subtree heights within one: four entries put index 2 at the root, indexes 0 and 1 on the left
// and 3 on the right, for a height of 3.
const ChildNode* build(std::vector<Entry>& entries, size_t lo, size_t hi) {
  if (lo >= hi) return nullptr;
  size_t mid = lo + (hi - lo) / 2;
  const ChildNode* left = build(entries, lo, mid);
  auto* n = new ChildNode(std::move(entries[mid]));
  n->left = left;
  n->right = build(entries, mid + 1, hi);
  fixHeight(n);
  return n;
}

// The same shape as build, from nodes already made (their links are overwritten).
const ChildNode* linkBalanced(const std::vector<ChildNode*>& nodes, size_t lo, size_t hi) {
  if (lo >= hi) return nullptr;
  size_t mid = lo + (hi - lo) / 2;
  ChildNode* n = nodes[mid];
  n->left = linkBalanced(nodes, lo, mid);
  n->right = linkBalanced(nodes, mid + 1, hi);
  fixHeight(n);
  return n;
}

const ChildNode* lookup(const ChildNode* n, const Name::Name& key) {
  while (n) {
    int c = Name::compare(key, n->entry.first);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

}  // namespace

// Equal neighbours are refused as well as misordered ones, and the check ends before any entry is
// moved.
ArchiveChildren ArchiveChildren::fromSorted(std::vector<Entry> entries) {
  for (size_t i = 1; i < entries.size(); ++i)
    if (Name::compare(entries[i - 1].first, entries[i].first) >= 0)
      throw std::logic_error("ArchiveChildren.fromSorted: names not strictly increasing at " +
                             entries[i].first.str());
  return fromSequenceUnchecked(std::move(entries));
}

// The caller answers for the order. Lookups steer by comparison, so in a misordered tree they can
// miss a name that is there.
ArchiveChildren ArchiveChildren::fromSequenceUnchecked(std::vector<Entry> entries) {
  size_t n = entries.size();
  return ArchiveChildren(build(entries, 0, n), n);
}

// The result points into the tree node and is good only as long as that node lives; a later change
// to the map may replace it.
const Archive* ArchiveChildren::find(const Name::Name& n) const {
  const ChildNode* node = lookup(root_, n);
  return node ? &node->entry.second : nullptr;
}

const ArchiveChildren::Entry* ArchiveChildren::findEntry(const Name::Name& n) const {
  const ChildNode* node = lookup(root_, n);
  return node ? &node->entry : nullptr;
}

// Returns a copy, with NoArchive standing for a missing name.
Archive ArchiveChildren::get(const Name::Name& n) const {
  const Archive* a = find(n);
  return a ? *a : Archive(NoArchive{});
}

void ArchiveChildren::set(const Name::Name& n, Archive value) {
  bool added = false;
  // insert takes over the map's reference to the old root, so root_ must be overwritten with the
  // result at once.
  root_ = insert(root_, n, value, added);
  if (added) ++size_;
}

bool ArchiveChildren::remove(const Name::Name& n) {
  // Besides meeting the precondition of erase, the lookup spares a missing name the copying of
  // shared nodes.
  if (!lookup(root_, n)) return false;
  root_ = erase(root_, n);
  --size_;
  return true;
}

// Unshares each node from the root to the one found, so a write through the result does not show
// in maps that shared them. A missing name gives null and copies nothing.
Archive* ArchiveChildren::findMutable(const Name::Name& n) {
  if (!lookup(root_, n)) return nullptr;
  ChildNode* node = own(root_);
  root_ = node;
  for (;;) {
    int c = Name::compare(n, node->entry.first);
    if (c == 0) return &node->entry.second;
    // Bound to the parent's link, so that the copy made by own is hung in place of the shared
    // child. The lookup above found the name, so the walk never meets a null link. Heights stay as
    // they were.
    const ChildNode*& next = c < 0 ? node->left : node->right;
    node = own(next);
    next = node;
  }
}

int ArchiveChildren::height() const noexcept { return heightOf(root_); }

// Pushes a node and its chain of left children. The top of the stack is the current entry, and
// below it wait the ancestors that come later in order. The stack has a fixed size, hence the
// check.
void ArchiveChildren::const_iterator::descendLeft(const ChildNode* n) {
  for (; n; n = n->left) {
    if (depth_ == static_cast<int>(stack_.size())) throw std::logic_error("ArchiveChildren: tree too deep");
    stack_[depth_++] = n;
  }
}

ArchiveChildren::const_iterator& ArchiveChildren::const_iterator::operator++() {
  // The current node is done; next come its right subtree from the leftmost node, or, if that is
  // empty, the ancestor now on top.
  const ChildNode* n = stack_[--depth_];
  descendLeft(n->right);
  return *this;
}

ArchiveChildren::const_iterator ArchiveChildren::begin() const {
  const_iterator it;
  it.descendLeft(root_);
  return it;
}

// Compares in key order, so trees of different shape can be equal. A shared root settles it
// without a walk, and equal sizes let the loop test only one iterator for the end. Spelling
// counts, even where two names compare equal.
bool operator==(const ArchiveChildren& a, const ArchiveChildren& b) {
  if (a.size() != b.size()) return false;
  if (a.root_ == b.root_) return true;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (!(i->first == j->first) || i->first.str() != j->first.str() || !(i->second == j->second)) return false;
  return true;
}

// ---------------------------------------------------------------- lengths and items

std::string directionToString(Direction d) {
  switch (d) {
    case Direction::Conflict: return "conflict";
    case Direction::Merge: return "merge";
    case Direction::Replica1ToReplica2: return "replica1 to replica2";
    case Direction::Replica2ToReplica1: return "replica2 to replica1";
  }
  throw std::logic_error("directionToString");
}

// A directory answers with the length in its own properties, without visiting its children; what
// is neither file nor directory counts zero.
FileSize contentLength(const UpdateContent& c) {
  if (const auto* f = std::get_if<ContentFile>(&c)) return Props::length(f->props);
  if (const auto* d = std::get_if<ContentDir>(&c)) return Props::length(d->props);
  return Uutil::Filesize::zero;
}

FileSize updateLength(const UpdateItem& u) {
  if (const auto* c = std::get_if<Change>(&u)) return contentLength(c->content);
  return Uutil::Filesize::zero;
}

// The source's deletion is tested first. Setting properties alone needs both sides to have kept
// their contents: with PropsChanged against Modified the contents differ, so the result is Copy.
ActionKind actionKind(const ReplicaContent& from, const ReplicaContent& to) {
  if (from.status == Status::Deleted) return ActionKind::Delete;
  auto propsOnly = [](Status s) { return s == Status::PropsChanged || s == Status::Unchanged; };
  if (propsOnly(from.status) && propsOnly(to.status)) return ActionKind::SetProps;
  return ActionKind::Copy;
}

FileSize transferLength(const ReplicaContent& from, const ReplicaContent& to) {
  if (actionKind(from, to) == ActionKind::SetProps) return Uutil::Filesize::zero;
  return Props::length(from.props);
}

// The source side is passed first, so its properties give the length. Conflicts and merges have no
// single source and count zero.
FileSize itemLength(const ReconItem& item) {
  const auto* d = std::get_if<Differ>(&item.replicas);
  if (!d) return Uutil::Filesize::zero;
  switch (d->direction.get()) {
    case Direction::Replica1ToReplica2: return transferLength(d->left, d->right);
    case Direction::Replica2ToReplica1: return transferLength(d->right, d->left);
    case Direction::Conflict:
    case Direction::Merge: break;
  }
  return Uutil::Filesize::zero;
}

// Only an undecided conflict or a item that is no Differ counts; a merge does not.
bool isProblematic(const ReconItem& item) {
  const auto* d = std::get_if<Differ>(&item.replicas);
  return !d || d->direction.get() == Direction::Conflict;
}

// Looks at the side the change comes from: if nothing exists there, carrying it over deletes the
// other side.
bool isDeletion(const ReconItem& item) {
  const auto* d = std::get_if<Differ>(&item.replicas);
  if (!d) return false;
  switch (d->direction.get()) {
    case Direction::Replica1ToReplica2: return d->left.kind == FileKind::ABSENT;
    case Direction::Replica2ToReplica1: return d->right.kind == FileKind::ABSENT;
    default: return false;
  }
}

namespace {

struct FileSide {
  Props::Props props;
  FullFingerprint fingerprint;
  ResourceStamp resource;
};

[[noreturn]] void cannotTakeFileInfos() { throw std::logic_error("Common.fileInfosOf: not a file change"); }

// The change must record that a file was there before; any other previous state is a caller's
// error.
const WasPresent& previousFile(const Change& c) {
  const auto* p = std::get_if<WasPresent>(&c.previous.get());
  if (!p || p->kind != FileKind::FILE) cannotTakeFileInfos();
  return *p;
}

// The current state of a side that changed as a file. Contents kept as recorded
// (properties-only change) are those of the previous state.
FileSide changedFile(const UpdateItem& u) {
  const auto* c = std::get_if<Change>(&u);
  if (!c) cannotTakeFileInfos();
  const auto* f = std::get_if<ContentFile>(&c->content);
  if (!f) cannotTakeFileInfos();
  if (const auto* d = std::get_if<DataUpdated>(&f->data)) return {f->props, d->fingerprint, d->resource};
  const WasPresent& p = previousFile(*c);
  return {f->props, p.fingerprint, p.resource};
}

// Takes the update of the other side: the side that did not change still has what the changed one
// had before.
FileSide unchangedFile(const UpdateItem& other) {
  const auto* c = std::get_if<Change>(&other);
  if (!c) cannotTakeFileInfos();
  const WasPresent& p = previousFile(*c);
  return {p.props, p.fingerprint, p.resource};
}

}  // namespace

FileInfos fileInfosOf(const UpdateItem& u1, const UpdateItem& u2) {
  bool same1 = std::holds_alternative<NoChange>(u1);
  bool same2 = std::holds_alternative<NoChange>(u2);
  // With no change on either side there is no recorded previous state to borrow from.
  if (same1 && same2) cannotTakeFileInfos();
  FileSide s1 = same1 ? unchangedFile(u2) : changedFile(u1);
  FileSide s2 = same2 ? unchangedFile(u1) : changedFile(u2);
  // The side the unchanged one borrows from must itself be a file change.
  if (same1) changedFile(u2);
  if (same2) changedFile(u1);
  return {s1.props, s1.fingerprint, s1.resource, s2.props, s2.fingerprint, s2.resource};
}

// ---------------------------------------------------------------- archives

PreviousState previousState(const Archive& a) {
  return std::visit(
      [](const auto& x) -> PreviousState {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoArchive>)
          return WasAbsent{};
        else if constexpr (std::is_same_v<T, ArchiveDir>)
          return WasPresent{FileKind::DIRECTORY, x.props, Fingerprint::fullDummy, Osx::NoRess{}};
        else if constexpr (std::is_same_v<T, ArchiveFile>)
          return WasPresent{FileKind::FILE, x.props, x.fingerprint, x.resource};
        else
          return WasPresent{FileKind::SYMLINK, Props::dummy, Fingerprint::fullDummy, Osx::NoRess{}};
      },
      a.base());
}

namespace {

// The names from the archive root down to a directory, kept on the stack so that
// only an error message ever pays for building the path.
struct PathChain {
  // Set only in the outermost link, which has no name; the inner links have a name and no prefix.
  const Path::Path* prefix;
  const Name::Name* name;
  // Points into the caller's stack frame, so a chain must not outlive the calls that built it.
  const PathChain* up;
};

// The chain runs from the innermost directory outward, so names are gathered and then applied in
// reverse: c, then b, under prefix a gives a/b/c.
Path::Path chainPath(const PathChain* c) {
  std::vector<const Name::Name*> names;
  const Path::Path* prefix = nullptr;
  for (; c; c = c->up) {
    if (c->name) names.push_back(c->name);
    if (c->prefix) prefix = c->prefix;
  }
  Path::Path p = prefix ? *prefix : Path::Path();
  for (auto it = names.rbegin(); it != names.rend(); ++it) p = Path::child(p, **it);
  return p;
}

int fingerprintHash(const FullFingerprint& f) {
  return Uutil::hashCombine(Uutil::hashString(f.data.view()), Uutil::hashString(f.resource.view()));
}

// The first i with entries[i - 1] not strictly before entries[i] by `compare`, or 0.
template <class Compare>
size_t firstDisorder(const std::vector<Entry>& entries, Compare compare, int& result) {
  // Starting at 1 leaves 0 free to mean no disorder. For a, c, b it returns 2 with a positive
  // result; a repeated name leaves result at 0, which lets the caller tell the two apart.
  for (size_t i = 1; i < entries.size(); ++i) {
    result = compare(entries[i - 1].first.str(), entries[i].first.str());
    if (result >= 0) return i;
  }
  return 0;
}

int checksumIn(const Archive& a, int h, const PathChain* where) {
  if (std::holds_alternative<NoArchive>(a)) return 135;
  if (const auto* f = std::get_if<ArchiveFile>(&a))
    return Uutil::hashCombine(fingerprintHash(f->fingerprint), Props::hashInto(f->props, h));
  if (const auto* s = std::get_if<ArchiveSymlink>(&a)) return Uutil::hashCombine(Uutil::hashString(s->target), h);
  const auto& d = std::get<ArchiveDir>(a);
  int acc = Props::hashInto(d.props, h);
  const Name::Name* previous = nullptr;
  for (const auto& [name, child] : d.children) {
    if (previous) {
      // Maps made by fromSequenceUnchecked come without an order check, so neighbours are compared
      // here before their hashes count.
      int c = Name::compare(*previous, name);
      if (c > 0) throw DamagedDirectory(DamagedDirectory::Problem::Misordered, name.str(), chainPath(where));
      if (c == 0) throw DamagedDirectory(DamagedDirectory::Problem::Repeated, name.str(), chainPath(where));
    }
    previous = &name;
    PathChain here{nullptr, &name, where};
    // The running value goes into the child as its seed and comes back combined with the hash of
    // the name.
    acc = Uutil::hashCombine(static_cast<std::int64_t>(Name::hash(name)), checksumIn(child, acc, &here));
  }
  return acc;
}

std::string damageText(DamagedDirectory::Problem problem, const std::string& name, const Path::Path& directory) {
  std::string where = "/" + Path::toString(directory);
  if (problem == DamagedDirectory::Problem::Misordered)
    return Util::format("Corrupted archive: the files are not correctely ordered in directory %s", where.c_str());
  return Util::format("Corrupted archive: the file %s occurs twice in path %s", name.c_str(), where.c_str());
}

}  // namespace

// The base class is initialised before the members, so the message is built while name and
// directory still hold their values.
DamagedDirectory::DamagedDirectory(Problem problem, std::string name, Path::Path directory)
    : Util::Fatal(damageText(problem, name, directory)),
      problem_(problem),
      name_(std::move(name)),
      directory_(std::move(directory)) {}

// Puts one more name in front. Damage found in src inside lib starts with an empty path, becomes
// src, and then lib/src.
DamagedDirectory DamagedDirectory::enclosedIn(const Name::Name& parent) const {
  return DamagedDirectory(problem_, name_, Path::concat(Path::child(Path::empty(), parent), directory_));
}

namespace {

// Children as stored, made into the order of the case mode in force (see the contract).
void putInOrder(std::vector<Entry>& entries) {
  // Keeps the sign for the first disorder: 0 is a repeated name, anything above it a misplaced
  // one.
  int c = 0;
  size_t at = firstDisorder(entries, Case::compare, c);
  if (at == 0) return;
  int other = 0;
  // Tries the other case mode. B, a is in byte order but out of order when case is ignored, so it
  // passes here and gets sorted; a list in neither order is damaged.
  bool otherMode = firstDisorder(entries, Case::insensitive() ? Case::compareBytes : Case::compareNoCase, other) == 0;
  if (!otherMode)
    throw DamagedDirectory(c == 0 ? DamagedDirectory::Problem::Repeated : DamagedDirectory::Problem::Misordered,
                           entries[at].first.str(), Path::empty());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return Name::compare(x.first, y.first) < 0; });
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && Name::compare(entries[i].first, entries[j].first) == 0) ++j;
    // A run of names that are equal in the present mode is dropped whole: A, a, b with case
    // ignored leaves only b.
    if (j == i + 1) kept.push_back(std::move(entries[i]));
    i = j;
  }
  entries = std::move(kept);
}

}  // namespace

int checksum(const Archive& a, int h, const Path::Path& path) {
  PathChain top{&path, nullptr, nullptr};
  return checksumIn(a, h, &top);
}

int checksum(const Archive& a) { return checksum(a, 0); }

// Takes the archive by value so that its parts can be moved into the result; without a change it
// comes back as it was.
Archive apply(const UpdateItem& u, Archive a) {
  const auto* change = std::get_if<Change>(&u);
  if (!change) return a;
  return std::visit(
      [&](const auto& content) -> Archive {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, ContentAbsent>) {
          return NoArchive{};
        } else if constexpr (std::is_same_v<T, ContentFile>) {
          if (const auto* d = std::get_if<DataUpdated>(&content.data))
            return ArchiveFile{content.props, d->fingerprint, d->stamp, d->resource};
          // Unchanged contents keep the recorded fingerprint and stamp, so there must be a file to
          // take them from.
          auto* f = std::get_if<ArchiveFile>(&a);
          if (!f) throw std::logic_error("Common.apply: unchanged contents over something that is not a file");
          f->props = content.props;
          // The lambda holds a by reference, so a plain return would copy it.
          return std::move(a);
        } else if constexpr (std::is_same_v<T, ContentSymlink>) {
          return ArchiveSymlink{content.target};
        } else {
          ArchiveChildren children;
          // Over anything but a directory the update starts from no children.
          if (auto* d = std::get_if<ArchiveDir>(&a)) children = std::move(d->children);
          for (const auto& [name, item] : content.children) {
            Archive old = NoArchive{};
            // findMutable has unshared the slot, so moving out of it leaves other maps alone. The
            // emptied slot is then either removed or set again below.
            if (Archive* slot = children.findMutable(name)) old = std::move(*slot);
            Archive now = apply(item, std::move(old));
            // An absent child is taken out rather than stored as NoArchive, so deleted names leave
            // no entry.
            if (std::holds_alternative<NoArchive>(now))
              children.remove(name);
            else
              children.set(name, std::move(now));
          }
          return ArchiveDir{content.props, std::move(children)};
        }
      },
      change->content);
}

// k is the kind before the change; a different kind now makes the item Created rather than
// Modified.
ReplicaSide replicaContent(const UpdateContent& content, FileKind k) {
  return std::visit(
      [&](const auto& c) -> ReplicaSide {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ContentAbsent>) {
          return {FileKind::ABSENT, Status::Deleted, Props::dummy};
        } else if constexpr (std::is_same_v<T, ContentFile>) {
          if (std::holds_alternative<DataSame>(c.data)) return {FileKind::FILE, Status::PropsChanged, c.props};
          return {FileKind::FILE, k == FileKind::FILE ? Status::Modified : Status::Created, c.props};
        } else if constexpr (std::is_same_v<T, ContentDir>) {
          // The order of the tests matters: a directory with both altered properties and changed
          // children is reported as PropsChanged, which actionKind can turn into SetProps.
          Status s = k != FileKind::DIRECTORY                 ? Status::Created
                     : c.propsChange == PropsChange::PropsAltered ? Status::PropsChanged
                     : !c.children.empty()                      ? Status::Modified
                                                                : Status::Unchanged;
          return {FileKind::DIRECTORY, s, c.props};
        } else {
          return {FileKind::SYMLINK, k == FileKind::SYMLINK ? Status::Modified : Status::Created, Props::dummy};
        }
      },
      content);
}

ReplicaContent replicaContentOf(const Change& change) {
  FileKind k = FileKind::ABSENT;
  // If nothing was there before, k stays ABSENT and a file with new data comes out as Created.
  if (const auto* p = std::get_if<WasPresent>(&change.previous.get())) k = p->kind;
  ReplicaSide side = replicaContent(change.content, k);
  return ReplicaContent{side.kind, side.status, side.props, UpdateItem(change)};
}

}  // namespace Common

// ---------------------------------------------------------------- encodings

namespace Marshal {

namespace {

// Writes an empty tree as 0 and a node as five fields, left, name, value, right and height. The
// shape goes into the bytes, so maps with equal entries may encode differently until both are
// rebuilt by read.
void writeChildNode(Writer& w, const Common::detail::ChildNode* n) {
  if (!n) {
    w.writeInt(0);
    return;
  }
  w.writeBlockHeader(0, 5);
  writeChildNode(w, n->left);
  writeValue(w, n->entry.first);
  writeValue(w, n->entry.second);
  writeChildNode(w, n->right);
  w.writeInt(n->height);
}

}  // namespace

void Traits<Common::ArchiveChildren>::write(Writer& w, const Common::ArchiveChildren& m) {
  writeChildNode(w, m.root_);
}

// Each entry is read straight into the node that keeps it (an entry is moved nowhere),
// and the nodes are linked into a balanced tree once the map is read; a map stored in
// another order takes the slow way through putInOrder.
void Traits<Common::ArchiveChildren>::read(Reader& r, Common::ArchiveChildren& m) {
  using Common::detail::ChildNode;
  // Owns the nodes until they are linked, so a throw halfway frees them. They have no subtrees to
  // give back yet, so a plain delete is enough.
  struct Nodes {
    std::vector<ChildNode*> list;
    ~Nodes() {
      for (ChildNode* n : list) delete n;
    }
  } nodes;
  auto readKV = [&](Reader& rr) {
    // The slot is made before the node: once the node exists, nothing can fail before the guard
    // knows it, and a null left by a failed construction is harmless to delete.
    nodes.list.push_back(nullptr);
    ChildNode* n;
    if (rr.sharingTable()) {
      n = nodes.list.back() = new ChildNode(Marshal::Blank<Name::Name>::make());
      readValue(rr, n->entry.first);
    } else {
      // The key is built in the node that keeps it.
      n = nodes.list.back() = new ChildNode(Traits<Name::Name>::take(rr));
    }
    try {
      readValue(rr, n->entry.second);
    } catch (const Common::DamagedDirectory& e) {
      // The inner map knows the damage only relative to itself; each level adds its own name on
      // the way out.
      throw e.enclosedIn(n->entry.first);
    }
  };
  readTree(r, readKV);
  std::vector<ChildNode*>& list = nodes.list;
  bool ordered = true;
  // Strictly increasing is required, so a repeated name also goes the slow way.
  for (size_t i = 1; i < list.size() && ordered; ++i)
    ordered = Case::compare(list[i - 1]->entry.first.str(), list[i]->entry.first.str()) < 0;
  if (ordered) {
    size_t n = list.size();
    const ChildNode* root = Common::linkBalanced(list, 0, n);
    // The tree owns the nodes now; were they left in the list, the guard would delete them a
    // second time.
    list.clear();
    m = Common::ArchiveChildren(root, n);
    return;
  }
  std::vector<Common::ArchiveChildren::Entry> entries;
  entries.reserve(list.size());
  // Only the entries move; the emptied nodes stay in the list and are freed by the guard, even if
  // putInOrder throws.
  for (ChildNode* node : list) entries.push_back(std::move(node->entry));
  Common::putInOrder(entries);
  m = Common::ArchiveChildren::fromSequenceUnchecked(std::move(entries));
}

}  // namespace Marshal
