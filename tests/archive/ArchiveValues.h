// Small constructors for archive and update values in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/Common.h"

namespace ArchiveValues {

// The time is fixed by default, so two calls with the same length give props that compare equal.
inline Props::Props props(Uutil::FileSize length, double time = 1000.0) {
  Props::Props p = Props::withLength(Props::dummy, length);
  p.modTime = Props::Synchronized{time};
  return p;
}

// One letter stands for a whole digest, so different letters give different fingerprints.
inline Fingerprint::FullFingerprint fp(char c) { return {std::string(16, c), ""}; }

inline Common::Archive file(Uutil::FileSize length, char digest = 'a', double time = 1000.0) {
  return Common::ArchiveFile{props(length, time), fp(digest), Fileinfo::ByInode{42}, Osx::NoRess{}};
}

inline Common::Archive symlink(std::string target) { return Common::ArchiveSymlink{std::move(target)}; }

// Children must be listed in strictly ascending name order, because fromSorted throws
// std::logic_error otherwise: "a" then "b" works, "b" then "a" does not.
inline Common::Archive dir(std::vector<std::pair<std::string, Common::Archive>> children, double time = 1000.0) {
  std::vector<Common::ArchiveChildren::Entry> entries;
  // The vector is a by-value parameter, so moving archives out of it leaves the caller's values
  // alone.
  for (auto& [n, a] : children) entries.emplace_back(Name::fromString(n), std::move(a));
  return Common::ArchiveDir{props(0, time), Common::ArchiveChildren::fromSorted(std::move(entries))};
}

inline Name::Name nm(const std::string& s) { return Name::fromString(s); }

inline Common::UpdateItem fileChange(Uutil::FileSize length, char digest, Common::PreviousState prev) {
  return Common::Change{Common::ContentFile{props(length), Common::DataUpdated{fp(digest), Fileinfo::ByInode{7}, Osx::NoRess{}}},
                        std::move(prev)};
}

// Builds the recorded state that a change starts from, ready to pass as prev to fileChange.
inline Common::PreviousState wasFile(Uutil::FileSize length, char digest) {
  return Common::WasPresent{Fileinfo::FileKind::FILE, props(length), fp(digest), Osx::NoRess{}};
}

}  // namespace ArchiveValues
