// Common: the values a synchronization run passes between its phases (roots, archives,
// update items, reconciliation items) and the small operations several phases share.
//
// Contract:
// - Every type has its value encoding: variant alternatives in the order declared here
//   (constant ones numbered among themselves, the others among themselves), record
//   fields in declaration order, Status and ActionKind as their fixed codes, directory
//   children as the balanced map of five-field nodes.
// - ArchiveChildren is a persistent ordered map keyed by Name in Name::compare order
//   (so it follows the case mode): copying one is O(1) and shares structure; changing
//   one entry of a map of n entries allocates O(log n) nodes and never copies the
//   others. A map read from outside input is checked as it is read: stored in the
//   order of the other case mode, it is sorted again for the mode in force (names that
//   the mode in force makes equal are dropped, so both become new to the archive);
//   any other disorder or a repeated name is a DamagedDirectory error.
// - `checksum` is identical on every host for equal archives.
// - Misuses the callers can never produce from real data (apply of a DataSame change
//   to something other than a file, fileInfosOf on other combinations) throw
//   std::logic_error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "archive/Root.h"
#include "fs/FileKind.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "paths/PathsCodec.h"
#include "remote/Marshal.h"
#include "startup/OutOfLine.h"
#include "startup/Util.h"

namespace Common {

using Uutil::FileSize;
using Fileinfo::FileKind;
using Fileinfo::Stamp;
using Fingerprint::FullFingerprint;
using Osx::ResourceStamp;

// ---------------------------------------------------------------- archives

struct NoArchive {
  friend bool operator==(const NoArchive&, const NoArchive&) = default;
};
struct Archive;

class ArchiveChildren;

namespace detail {
struct ChildNode;
void release(const ChildNode* n) noexcept;
void retain(const ChildNode* n) noexcept;
}  // namespace detail

// The entries of one archived directory. See the contract above.
class ArchiveChildren {
 public:
  using Entry = std::pair<Name::Name, Archive>;

  ArchiveChildren() = default;
  ArchiveChildren(const ArchiveChildren& o) noexcept : root_(o.root_), size_(o.size_) { detail::retain(root_); }
  ArchiveChildren(ArchiveChildren&& o) noexcept : root_(o.root_), size_(o.size_) {
    o.root_ = nullptr;
    o.size_ = 0;
  }
  ArchiveChildren& operator=(ArchiveChildren o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~ArchiveChildren() { detail::release(root_); }

  // Entries strictly increasing by Name::compare; std::logic_error otherwise. O(n).
  static ArchiveChildren fromSorted(std::vector<Entry> entries);
  // Entries kept in the given order, whatever it is (decoding); O(n).
  static ArchiveChildren fromSequenceUnchecked(std::vector<Entry> entries);

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The entry stored under a name equal to n (Name::compare), or nullptr. The pointer
  // stays valid until this map is next changed or destroyed.
  const Archive* find(const Name::Name& n) const;
  // The entry, or NoArchive when there is none.
  Archive get(const Name::Name& n) const;
  // The stored entry under a name equal to n, with the key's own spelling, or nullptr;
  // valid as long as find's pointer is.
  const Entry* findEntry(const Name::Name& n) const;
  bool contains(const Name::Name& n) const { return find(n) != nullptr; }

  // Inserts or replaces (the key takes n's spelling). NoArchive is stored as given.
  void set(const Name::Name& n, Archive value);
  // Removes the entry; false when there was none.
  bool remove(const Name::Name& n);
  // The entry for in-place change, unsharing the nodes on its way first; nullptr when
  // absent. The pointer stays valid until this map is next changed or destroyed.
  Archive* findMutable(const Name::Name& n);

  // In-order traversal; the iterator gives the stored (name, archive) pairs.
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = const Entry&;
    using pointer = const Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.depth_ == b.depth_ && (a.depth_ == 0 || a.stack_[a.depth_ - 1] == b.stack_[b.depth_ - 1]);
    }

   private:
    friend class ArchiveChildren;
    void descendLeft(const detail::ChildNode* n);
    // Maps are rebuilt balanced whenever they are built from a list, so 96 levels
    // cover any size that fits in memory.
    std::array<const detail::ChildNode*, 96> stack_{};
    int depth_ = 0;
  };
  const_iterator begin() const;
  const_iterator end() const { return {}; }

  // The height of the stored tree (0 when empty), as the encoding records it.
  int height() const noexcept;

  friend bool operator==(const ArchiveChildren& a, const ArchiveChildren& b);

 private:
  friend struct Marshal::Traits<ArchiveChildren>;
  explicit ArchiveChildren(const detail::ChildNode* root, size_t size) : root_(root), size_(size) {}
  const detail::ChildNode* root_ = nullptr;
  size_t size_ = 0;
};

struct ArchiveDir {
  Props::Props props;
  ArchiveChildren children;
  auto fields() { return std::tie(props, children); }
  auto fields() const { return std::tie(props, children); }
  friend bool operator==(const ArchiveDir&, const ArchiveDir&) = default;
};
struct ArchiveFile {
  Props::Props props;
  FullFingerprint fingerprint;
  Stamp stamp;
  OutOfLine<ResourceStamp> resource;  // almost always NoRess
  auto fields() { return std::tie(props, fingerprint, stamp, resource); }
  auto fields() const { return std::tie(props, fingerprint, stamp, resource); }
  friend bool operator==(const ArchiveFile&, const ArchiveFile&) = default;
};
struct ArchiveSymlink {
  std::string target;
  auto fields() { return std::tie(target); }
  auto fields() const { return std::tie(target); }
  friend bool operator==(const ArchiveSymlink&, const ArchiveSymlink&) = default;
};

// The stored state of one path of a replica.
struct Archive : std::variant<NoArchive, ArchiveDir, ArchiveFile, ArchiveSymlink> {
  using Base = std::variant<NoArchive, ArchiveDir, ArchiveFile, ArchiveSymlink>;
  using Base::Base;
  using Base::operator=;
  Archive() = default;
  const Base& base() const { return *this; }
  Base& base() { return *this; }
  friend bool operator==(const Archive& a, const Archive& b) { return a.base() == b.base(); }
};

namespace detail {
struct ChildNode {
  mutable std::atomic<std::uint32_t> refs{1};
  int height = 1;
  const ChildNode* left = nullptr;
  const ChildNode* right = nullptr;
  ArchiveChildren::Entry entry;
  ChildNode(ArchiveChildren::Entry e) : entry(std::move(e)) {}
  explicit ChildNode(Name::Name n) : entry(std::move(n), Archive()) {}
};
}  // namespace detail

inline ArchiveChildren::const_iterator::reference ArchiveChildren::const_iterator::operator*() const {
  return stack_[depth_ - 1]->entry;
}
inline ArchiveChildren::const_iterator::pointer ArchiveChildren::const_iterator::operator->() const {
  return &stack_[depth_ - 1]->entry;
}

// ---------------------------------------------------------------- update items

struct UpdateItem;

struct NoChange {
  friend bool operator==(const NoChange&, const NoChange&) = default;
};

struct DataSame {
  friend bool operator==(const DataSame&, const DataSame&) = default;
};
struct DataUpdated {
  FullFingerprint fingerprint;
  Stamp stamp;
  OutOfLine<ResourceStamp> resource;  // almost always NoRess
  auto fields() { return std::tie(fingerprint, stamp, resource); }
  auto fields() const { return std::tie(fingerprint, stamp, resource); }
  friend bool operator==(const DataUpdated&, const DataUpdated&) = default;
};
using DataChange = std::variant<DataSame, DataUpdated>;

enum class PropsChange : std::int32_t { PropsKept = 0, PropsAltered = 1 };
constexpr auto marshalValues(PropsChange) { return std::array{PropsChange::PropsKept, PropsChange::PropsAltered}; }

struct ContentAbsent {
  friend bool operator==(const ContentAbsent&, const ContentAbsent&) = default;
};
struct ContentFile {
  Props::Props props;
  DataChange data;
  auto fields() { return std::tie(props, data); }
  auto fields() const { return std::tie(props, data); }
  friend bool operator==(const ContentFile&, const ContentFile&) = default;
};
// The child items of a directory's update: built once, then never changed, so that
// every copy of the update (the propagation of one item makes many) shares them
// instead of copying the subtree. Reads like a const vector; equality compares the
// entries. Encoded as the list of its entries.
class UpdateChildren {
 public:
  using Entry = std::pair<Name::Name, UpdateItem>;
  using Entries = std::vector<Entry>;
  using value_type = Entry;
  using const_iterator = const Entry*;
  using iterator = const_iterator;

  UpdateChildren() = default;
  UpdateChildren(Entries entries);
  UpdateChildren(std::initializer_list<Entry> entries);

  const Entries& entries() const;
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;
  const Entry& operator[](size_t i) const;

  friend bool operator==(const UpdateChildren& a, const UpdateChildren& b);

 private:
  std::shared_ptr<const Entries> entries_;  // null when there is none
};

// children: only those whose item is not NoChange, in increasing Name::compare order.
// emptied: the archive recorded at least one child and the directory has none now.
struct ContentDir {
  Props::Props props;
  UpdateChildren children;
  PropsChange propsChange = PropsChange::PropsKept;
  bool emptied = false;
  auto fields() { return std::tie(props, children, propsChange, emptied); }
  auto fields() const { return std::tie(props, children, propsChange, emptied); }
  friend bool operator==(const ContentDir& a, const ContentDir& b);
};
struct ContentSymlink {
  std::string target;
  auto fields() { return std::tie(target); }
  auto fields() const { return std::tie(target); }
  friend bool operator==(const ContentSymlink&, const ContentSymlink&) = default;
};
using UpdateContent = std::variant<ContentAbsent, ContentFile, ContentDir, ContentSymlink>;

struct WasAbsent {
  friend bool operator==(const WasAbsent&, const WasAbsent&) = default;
};
struct WasPresent {
  FileKind kind;
  Props::Props props;
  FullFingerprint fingerprint;
  ResourceStamp resource;
  auto fields() { return std::tie(kind, props, fingerprint, resource); }
  auto fields() const { return std::tie(kind, props, fingerprint, resource); }
  friend bool operator==(const WasPresent&, const WasPresent&) = default;
};
using PreviousState = std::variant<WasAbsent, WasPresent>;

// A scan holds one Change for every new or changed path until propagation ends, and
// most are new (a first run holds the whole tree): what they had before is kept out
// of line, and costs nothing while it is WasAbsent.
struct Change {
  UpdateContent content;
  OutOfLine<PreviousState> previous;
  auto fields() { return std::tie(content, previous); }
  auto fields() const { return std::tie(content, previous); }
  friend bool operator==(const Change&, const Change&) = default;
};
struct ScanError {
  std::string message;
  auto fields() { return std::tie(message); }
  auto fields() const { return std::tie(message); }
  friend bool operator==(const ScanError&, const ScanError&) = default;
};

// What changed at one path of one replica.
struct UpdateItem : std::variant<NoChange, Change, ScanError> {
  using Base = std::variant<NoChange, Change, ScanError>;
  using Base::Base;
  using Base::operator=;
  UpdateItem() = default;
  const Base& base() const { return *this; }
  Base& base() { return *this; }
  friend bool operator==(const UpdateItem& a, const UpdateItem& b) { return a.base() == b.base(); }
};

inline UpdateChildren::UpdateChildren(Entries entries) {
  if (entries.empty()) return;
  // Kept until the item is propagated, and a scan grows the list as it goes: the room
  // it reserved past the end (up to as much again as the items) would stay that long.
  if (entries.capacity() - entries.size() > entries.size() / 8) entries.shrink_to_fit();
  entries_ = std::make_shared<const Entries>(std::move(entries));
}
inline UpdateChildren::UpdateChildren(std::initializer_list<Entry> entries) : UpdateChildren(Entries(entries)) {}
inline size_t UpdateChildren::size() const { return entries_ ? entries_->size() : 0; }
inline bool UpdateChildren::empty() const { return !entries_; }
inline const UpdateChildren::Entries& UpdateChildren::entries() const {
  static const Entries none;
  return entries_ ? *entries_ : none;
}
inline UpdateChildren::const_iterator UpdateChildren::begin() const { return entries().data(); }
inline UpdateChildren::const_iterator UpdateChildren::end() const { return entries().data() + size(); }
inline const UpdateChildren::Entry& UpdateChildren::operator[](size_t i) const { return entries()[i]; }
inline bool operator==(const UpdateChildren& a, const UpdateChildren& b) {
  return a.entries_ == b.entries_ || a.entries() == b.entries();
}

inline bool operator==(const ContentDir& a, const ContentDir& b) {
  return a.props == b.props && a.children == b.children && a.propsChange == b.propsChange &&
         a.emptied == b.emptied;
}

// ---------------------------------------------------------------- reconciliation items

enum class Status : std::int32_t {
  Deleted = -534737479,
  Modified = -260466839,
  PropsChanged = -460518524,
  Created = -558113336,
  Unchanged = -358508645,
};
constexpr auto marshalValues(Status) {
  return std::array{Status::Deleted, Status::Modified, Status::PropsChanged, Status::Created, Status::Unchanged};
}

struct ReplicaContent {
  FileKind kind = FileKind::ABSENT;
  Status status = Status::Unchanged;
  Props::Props props = Props::dummy;
  UpdateItem update;
  auto fields() { return std::tie(kind, status, props, update); }
  auto fields() const { return std::tie(kind, status, props, update); }
  friend bool operator==(const ReplicaContent&, const ReplicaContent&) = default;
};

enum class Direction : std::int32_t { Conflict = 0, Merge = 1, Replica1ToReplica2 = 2, Replica2ToReplica1 = 3 };
constexpr auto marshalValues(Direction) {
  return std::array{Direction::Conflict, Direction::Merge, Direction::Replica1ToReplica2,
                    Direction::Replica2ToReplica1};
}

// A mutable cell: copies of the record that holds it share it, so a change made
// through one list of items is seen through every other. Encoded as its value.
template <class T>
class Cell {
 public:
  Cell() : p_(std::make_shared<T>()) {}
  Cell(T v) : p_(std::make_shared<T>(std::move(v))) {}
  const T& get() const { return *p_; }
  void set(T v) const { *p_ = std::move(v); }
  friend bool operator==(const Cell& a, const Cell& b) { return a.get() == b.get(); }

 private:
  std::shared_ptr<T> p_;
};

struct CannotSync {
  std::string message;
  auto fields() { return std::tie(message); }
  auto fields() const { return std::tie(message); }
  friend bool operator==(const CannotSync&, const CannotSync&) = default;
};
struct Differ {
  ReplicaContent left;   // replica 1
  ReplicaContent right;  // replica 2
  Cell<Direction> direction;
  Direction defaultDirection = Direction::Conflict;
  auto fields() { return std::tie(left, right, direction, defaultDirection); }
  auto fields() const { return std::tie(left, right, direction, defaultDirection); }
  friend bool operator==(const Differ&, const Differ&) = default;
};
using Replicas = std::variant<CannotSync, Differ>;

struct ReconItem {
  Path::Path path;
  Replicas replicas;
  auto fields() { return std::tie(path, replicas); }
  auto fields() const { return std::tie(path, replicas); }
  friend bool operator==(const ReconItem&, const ReconItem&) = default;
};

// A reconciliation item as propagation holds it: shared and never changed (the
// direction the user picks lives in its Cell), so the steps of one item pass the
// handle on instead of copying records.
using ReconItemRef = std::shared_ptr<const ReconItem>;

enum class ActionKind : std::int32_t { Copy = 748546005, Delete = 527250507, SetProps = 813042830 };
constexpr auto marshalValues(ActionKind) { return std::array{ActionKind::Copy, ActionKind::Delete, ActionKind::SetProps}; }

// ---------------------------------------------------------------- operations

// "conflict", "merge", "replica1 to replica2", "replica2 to replica1".
std::string directionToString(Direction d);

FileSize contentLength(const UpdateContent& c);
FileSize updateLength(const UpdateItem& u);
ActionKind actionKind(const ReplicaContent& from, const ReplicaContent& to);
FileSize transferLength(const ReplicaContent& from, const ReplicaContent& to);
FileSize itemLength(const ReconItem& item);
bool isProblematic(const ReconItem& item);
bool isDeletion(const ReconItem& item);

struct FileInfos {
  Props::Props props1;
  FullFingerprint fingerprint1;
  ResourceStamp resource1;
  Props::Props props2;
  FullFingerprint fingerprint2;
  ResourceStamp resource2;
  friend bool operator==(const FileInfos&, const FileInfos&) = default;
};
// Both items changed as files, or one changed as a file and the other NoChange (its
// values then come from the changed side's WasPresent).
FileInfos fileInfosOf(const UpdateItem& u1, const UpdateItem& u2);

// What the archive recorded, in the form the reconciler needs.
PreviousState previousState(const Archive& a);

// A directory of an archive whose children are out of order or repeat a name. The
// text names the directory by its path from the archive's root, "/" for the root.
class DamagedDirectory : public Util::Fatal {
 public:
  enum class Problem { Misordered, Repeated };
  DamagedDirectory(Problem problem, std::string name, Path::Path directory);
  // The same damage seen from the directory that holds `directory` under `parent`.
  DamagedDirectory enclosedIn(const Name::Name& parent) const;

 private:
  Problem problem_;
  std::string name_;
  Path::Path directory_;
};

// The archive checksum (checksum(a, 0) for a whole archive); also verifies the order
// of every children map, throwing DamagedDirectory otherwise.
// `path` names the archive's position for those messages.
int checksum(const Archive& a, int h, const Path::Path& path = Path::Path());
int checksum(const Archive& a);

// The archive after propagating u over a.
Archive apply(const UpdateItem& u, Archive a);

// The (kind, status, props) of one replica's side of a reconciliation item, from its
// Change and the kind the archive recorded (ABSENT when nothing was recorded).
struct ReplicaSide {
  FileKind kind;
  Status status;
  Props::Props props;
  friend bool operator==(const ReplicaSide&, const ReplicaSide&) = default;
};
ReplicaSide replicaContent(const UpdateContent& content, FileKind previousKind);
// The full ReplicaContent of a Change (previous kind taken from its PreviousState).
ReplicaContent replicaContentOf(const Change& change);

}  // namespace Common

// ---------------------------------------------------------------- encodings

namespace Marshal {

template <>
struct Traits<Common::ArchiveChildren> {
  static void write(Writer& w, const Common::ArchiveChildren& m);
  static void read(Reader& r, Common::ArchiveChildren& m);
};
template <>
struct Traits<Common::Archive> : Traits<Common::Archive::Base> {};
template <>
struct Traits<Common::UpdateItem> : Traits<Common::UpdateItem::Base> {};
template <>
struct Traits<Common::UpdateChildren> {
  using Entries = Common::UpdateChildren::Entries;
  // The list itself, not a value holding it: no extra level of nesting.
  static void write(Writer& w, const Common::UpdateChildren& c) { ListTraits<Entries>::write(w, c.entries()); }
  static void read(Reader& r, Common::UpdateChildren& c) {
    Entries entries;
    ListTraits<Entries>::read(r, entries);
    c = Common::UpdateChildren(std::move(entries));
  }
};
template <class T>
struct Traits<Common::Cell<T>> {
  static void write(Writer& w, const Common::Cell<T>& c) { writeValue(w, c.get()); }
  static void read(Reader& r, Common::Cell<T>& c) {
    T v{};
    readValue(r, v);
    c = Common::Cell<T>(std::move(v));
  }
};

}  // namespace Marshal
