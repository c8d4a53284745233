// Small builders for update items and reconciliation items, so that a table row reads
// like the situation it describes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "fs/Props.h"
#include "paths/Name.h"
#include "paths/Path.h"

namespace ReconFixtures {

using namespace Common;

// Equal arguments give equal records, so tests can compare them with ==. A case that needs a
// difference changes one argument, as props(0600) does against props(0644).
inline Props::Props props(std::int32_t perms = 0644, double time = 1000.0, FileSize length = 10) {
  return Props::Props{Props::Permissions{perms, 07777}, Props::Unsynced{}, Props::Unsynced{},
                      Props::Synchronized{time}, std::nullopt, length};
}

// The text itself serves as the fingerprint and nothing is hashed, so equal texts mean equal
// contents: newData("x") agrees with newData("x") and differs from newData("y").
inline FullFingerprint fp(const std::string& s) { return FullFingerprint{s, ""}; }

inline PreviousState wasFile(Props::Props p = props()) {
  return WasPresent{FileKind::FILE, p, fp("old"), Osx::NoRess{}};
}
// The default 0755 is also dir()'s default, so a directory whose properties are kept agrees with
// its recorded state.
inline PreviousState wasDir(Props::Props p = props(0755)) {
  return WasPresent{FileKind::DIRECTORY, p, Fingerprint::fullDummy, Osx::NoRess{}};
}
inline PreviousState wasLink() {
  return WasPresent{FileKind::SYMLINK, Props::dummy, Fingerprint::fullDummy, Osx::NoRess{}};
}
inline PreviousState wasAbsent() { return WasAbsent{}; }

inline UpdateContent newData(const std::string& fingerprint, Props::Props p = props()) {
  return ContentFile{p, DataUpdated{fp(fingerprint), Fileinfo::Stamp{}, Osx::NoRess{}}};
}
inline UpdateContent sameData(Props::Props p = props()) { return ContentFile{p, DataSame{}}; }
inline UpdateContent link(const std::string& target) { return ContentSymlink{target}; }
inline UpdateContent absent() { return ContentAbsent{}; }

using Children = std::vector<std::pair<Name::Name, UpdateItem>>;
inline Name::Name nm(const std::string& s) { return Name::fromString(s); }

// pc is taken as given and not worked out from p: a caller that passes new permissions must also
// pass PropsAltered for them to count as a change. Children are handed on in the order given.
inline UpdateContent dir(Children children, PropsChange pc = PropsChange::PropsKept, Props::Props p = props(0755),
                         bool emptied = false) {
  return ContentDir{p, std::move(children), pc, emptied};
}

inline UpdateItem change(UpdateContent c, PreviousState prev) { return Change{std::move(c), std::move(prev)}; }
inline UpdateItem noChange() { return NoChange{}; }
inline UpdateItem scanError(const std::string& m) { return ScanError{m}; }

inline Path::Path path(const std::string& s) { return Path::fromString(s); }

// A Differ item as the reconciler would build it, with the given current direction.
inline ReconItem differ(const std::string& p, Direction d, Status left, Status right, FileSize leftLength = 10,
                        FileSize rightLength = 10) {
  // A Deleted side is absent with dummy properties and ignores its length. With another status,
  // Unchanged included, the side is a file of that length.
  auto side = [](Status s, FileSize len) {
    ReplicaContent rc;
    rc.kind = s == Status::Deleted ? FileKind::ABSENT : FileKind::FILE;
    rc.status = s;
    rc.props = s == Status::Deleted ? Props::dummy : props(0644, 1000.0, len);
    return rc;
  };
  // The current and the default direction start out equal, as in an item nobody has redirected
  // yet.
  return ReconItem{path(p), Differ{side(left, leftLength), side(right, rightLength), Cell<Direction>(d), d}};
}
inline ReconItem cannotSync(const std::string& p, const std::string& m = "error") {
  return ReconItem{path(p), CannotSync{m}};
}

// Keeps the order of the items, so a test can check sorting by comparing the lists.
inline std::vector<std::string> pathsOf(const std::vector<ReconItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(Path::toString(i.path));
  return out;
}

}  // namespace ReconFixtures
