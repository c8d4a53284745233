#include "propagation/Xferhint.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "fs/Os.h"
#include "startup/Util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

struct LocationHash {
  size_t operator()(const Location& l) const {
    return std::hash<std::string>()(l.first.str()) * 31 + Path::hash(l.second);
  }
};
struct FingerprintHash {
  size_t operator()(const Fingerprint::FullFingerprint& f) const {
    return std::hash<std::string>()(f.data) ^ (std::hash<std::string>()(f.resource) << 1);
  }
};

std::unordered_map<Location, Fingerprint::FullFingerprint, LocationHash>& byPath() {
  static std::unordered_map<Location, Fingerprint::FullFingerprint, LocationHash> table(101);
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
std::optional<Fingerprint::FullFingerprint> forget(const Location& location) {
  auto it = byPath().find(location);
  if (it == byPath().end()) return std::nullopt;
  Fingerprint::FullFingerprint fp = it->second;
  byPath().erase(it);
  auto back = byFingerprint().find(fp);
  if (back != byFingerprint().end() && back->second == location) byFingerprint().erase(back);
  return fp;
}

}  // namespace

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
      });
}

void insertEntry(const Location& location, const Fingerprint::FullFingerprint& fingerprint) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("insertEntry: fspath=%s, path=%s, fp=%s\n", location.first.str().c_str(),
                       location.second.str().c_str(), Os::fullFingerprintToString(fingerprint).c_str());
  });
  // A second scan of an unchanged replica inserts every entry again: leave the tables
  // alone when nothing would change, which is the common case.
  auto known = byPath().find(location);
  if (known != byPath().end() && known->second == fingerprint) {
    auto back = byFingerprint().find(fingerprint);
    if (back != byFingerprint().end() && back->second == location) return;
  }
  forget(location);
  // The fingerprint's previous location keeps its own mapping: it may still be
  // looked up by path, but no longer answers for this fingerprint.
  byPath().insert_or_assign(location, fingerprint);
  byFingerprint().insert_or_assign(fingerprint, location);
}

void deleteEntry(const Location& location) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("deleteEntry: fspath=%s, path=%s\n", location.first.str().c_str(),
                       location.second.str().c_str());
  });
  forget(location);
}

void renameEntry(const Location& from, const Location& to) {
  if (!enabled()) return;
  Util::debug("xferhint", [&] {
    Util::printMessage("renameEntry: fsOrig=%s, pOrig=%s, fsNew=%s, pNew=%s\n", from.first.str().c_str(),
                       from.second.str().c_str(), to.first.str().c_str(), to.second.str().c_str());
  });
  std::optional<Fingerprint::FullFingerprint> fp = forget(from);
  // Whatever the target held is replaced by the move.
  forget(to);
  if (fp) {
    byPath().insert_or_assign(to, *fp);
    byFingerprint().insert_or_assign(*fp, to);
  }
}

std::optional<Location> lookup(const Fingerprint::FullFingerprint& fingerprint) {
  if (!enabled()) throw std::logic_error("Xferhint.lookup called with xferbycopying off");
  Util::debug("xferhint",
              [&] { Util::printMessage("lookup: fp = %s\n", Os::fullFingerprintToString(fingerprint).c_str()); });
  auto it = byFingerprint().find(fingerprint);
  if (it == byFingerprint().end()) return std::nullopt;
  return it->second;
}

}  // namespace Xferhint
