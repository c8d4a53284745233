#include "propagation/Xferhint.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/Os.h"
#include "paths/Case.h"
#include "propagation/TransferReplaced.h"
#include "startup/Util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

// A location by its texts, for looking up without building one.
struct LocationRef {
  std::string_view fspath;
  std::string_view path;
};
LocationRef refOf(const Location& l) { return {l.first.str(), l.second.str()}; }

// The path part follows the case mode, as Path's own equality and hash do.
struct LocationHash {
  using is_transparent = void;
  size_t operator()(const LocationRef& l) const {
    return std::hash<std::string_view>()(l.fspath) * 31 + Case::hash(l.path);
  }
  size_t operator()(const Location& l) const { return (*this)(refOf(l)); }
};
struct LocationEq {
  using is_transparent = void;
  bool operator()(const Location& a, const Location& b) const { return a == b; }
  bool operator()(const Location& a, const LocationRef& b) const {
    return a.first.str() == b.fspath && Case::equal(a.second.str(), b.path);
  }
  bool operator()(const LocationRef& a, const Location& b) const { return (*this)(b, a); }
};
struct FingerprintHash {
  size_t operator()(const Fingerprint::FullFingerprint& f) const {
    return std::hash<std::string_view>()(f.data.view()) ^ (std::hash<std::string_view>()(f.resource.view()) << 1);
  }
};

// holder: the fingerprint's own mapping points back at this location, so that the
// common case of a second scan costs one lookup.
struct Entry {
  Fingerprint::FullFingerprint fingerprint;
  bool holder;
};

std::unordered_map<Location, Entry, LocationHash, LocationEq>& byPath() {
  static std::unordered_map<Location, Entry, LocationHash, LocationEq> table(101);
  return table;
}
std::unordered_map<Fingerprint::FullFingerprint, Location, FingerprintHash>& byFingerprint() {
  static std::unordered_map<Fingerprint::FullFingerprint, Location, FingerprintHash> table(101);
  return table;
}

bool registered = false;

// Before the preference exists (early start-up) nothing is recorded.
bool enabled() { return registered && xferbycopying.get(); }

// Drops the location's mapping and, when the fingerprint still points at it, that one.
std::optional<Fingerprint::FullFingerprint> forget(const LocationRef& location) {
  auto it = byPath().find(location);
  if (it == byPath().end()) return std::nullopt;
  Fingerprint::FullFingerprint fp = it->second.fingerprint;
  bool holder = it->second.holder;
  byPath().erase(it);
  if (holder) byFingerprint().erase(fp);
  return fp;
}

// The fingerprint's previous location keeps its own mapping: it may still be looked up
// by path, but no longer answers for this fingerprint.
void record(Location location, const Fingerprint::FullFingerprint& fingerprint) {
  auto previous = byFingerprint().find(fingerprint);
  if (previous != byFingerprint().end()) {
    auto old = byPath().find(previous->second);
    if (old != byPath().end()) old->second.holder = false;
    previous->second = location;
  } else {
    byFingerprint().emplace(fingerprint, location);
  }
  byPath().insert_or_assign(std::move(location), Entry{fingerprint, true});
}

// A scan inserts every file it trusts, and a run with nothing to propagate never asks:
// insertions wait here, in their order, until the tables are needed. They are kept
// as texts in one buffer (a root and a path each), which costs no allocation per file.
struct Pending {
  std::vector<Fspath::Fspath> roots;  // the few roots insertions were made under
  std::string paths;                  // every insertion's path, one after the other
  struct Insertion {
    size_t offset;
    uint32_t length;
    uint32_t root;
    Fingerprint::FullFingerprint fingerprint;
  };
  std::vector<Insertion> insertions;

  void add(const Fspath::Fspath& fspath, const Path::Path& path, const Fingerprint::FullFingerprint& fingerprint) {
    uint32_t root = 0;
    while (root < roots.size() && roots[root] != fspath) ++root;
    if (root == roots.size()) roots.push_back(fspath);
    insertions.push_back({paths.size(), static_cast<uint32_t>(path.str().size()), root, fingerprint});
    paths += path.str();
  }
  void clear() {
    roots.clear();
    paths.clear();
    insertions.clear();
  }
};

Pending& pending() {
  static Pending p;
  return p;
}

thread_local Batch* collecting = nullptr;

void settle() {
  Pending& p = pending();
  for (const Pending::Insertion& in : p.insertions) {
    const LocationRef location{p.roots[in.root].str(), std::string_view(p.paths).substr(in.offset, in.length)};
    // A second scan of an unchanged replica inserts every entry again: leave the tables
    // alone when nothing would change, which is the common case.
    auto known = byPath().find(location);
    if (known != byPath().end() && known->second.holder && known->second.fingerprint == in.fingerprint) continue;
    forget(location);
    record(Location{p.roots[in.root], Path::fromString(location.path)}, in.fingerprint);
  }
  p.clear();
}

}  // namespace

void insertEntry(const Fspath::Fspath& fspath, const Path::Path& path, const Fingerprint::FullFingerprint& fingerprint) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("insertEntry: fspath=%s, path=%s, fp=%s\n", fspath.str().c_str(), path.str().c_str(),
                       Os::fullFingerprintToString(fingerprint).c_str());
  });
  if (collecting) {
    collecting->emplace_back(Location{fspath, path}, fingerprint);
    return;
  }
  pending().add(fspath, path, fingerprint);
  // Runs repeated in one process must not pile up insertions without bound.
  if (pending().insertions.size() > std::max<size_t>(65536, 2 * byPath().size())) settle();
}

Collecting::Collecting(Batch& batch) : saved_(collecting) { collecting = &batch; }
Collecting::~Collecting() { collecting = saved_; }

void insertBatch(Batch batch) {
  if (!enabled()) return;
  for (const auto& [location, fingerprint] : batch) pending().add(location.first, location.second, fingerprint);
  if (pending().insertions.size() > std::max<size_t>(65536, 2 * byPath().size())) settle();
}


void init() {
  xferbycopying = Prefs::createBool("xferbycopying", true, "optimize transfers using local copies, if possible",
                                    "When true, a file that must be sent to the other replica is first looked for "
                                    "among the files of the target replica: if one with the same contents exists "
                                    "there, it is copied locally instead of being transferred. This makes moved "
                                    "and duplicated files cheap to propagate. The default is true.");
  registered = true;
  Os::setTransferHooks(
      [](const Fspath::Fspath& f, const Path::Path& p) {
        deleteEntry({f, p});
      },
      [](const Fspath::Fspath& f, const Path::Path& p, const Fspath::Fspath& f2, const Path::Path& p2) {
        renameEntry({f, p}, {f2, p2});
        TransferReplaced::replacing(f2, p2);
      });
}

void insertEntry(const Location& location, const Fingerprint::FullFingerprint& fingerprint) {
  insertEntry(location.first, location.second, fingerprint);
}

void deleteEntry(const Location& location) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("deleteEntry: fspath=%s, path=%s\n", location.first.str().c_str(),
                       location.second.str().c_str());
  });
  settle();
  forget(refOf(location));
}

void renameEntry(const Location& from, const Location& to) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("renameEntry: fsOrig=%s, pOrig=%s, fsNew=%s, pNew=%s\n", from.first.str().c_str(),
                       from.second.str().c_str(), to.first.str().c_str(), to.second.str().c_str());
  });
  settle();
  std::optional<Fingerprint::FullFingerprint> fp = forget(refOf(from));
  // Whatever the target held is replaced by the move.
  forget(refOf(to));
  if (fp) record(to, *fp);
}

std::optional<Location> lookup(const Fingerprint::FullFingerprint& fingerprint) {
  if (!enabled()) throw std::logic_error("Xferhint.lookup called with xferbycopying off");
  Util::debug("xferhint",
              [&] { Util::printMessage("lookup: fp = %s\n", Os::fullFingerprintToString(fingerprint).c_str()); });
  settle();
  auto it = byFingerprint().find(fingerprint);
  if (it == byFingerprint().end()) return std::nullopt;
  return it->second;
}

}  // namespace Xferhint
