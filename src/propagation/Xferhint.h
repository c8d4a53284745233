// Xferhint: where files with a given fingerprint live in the replicas of this host, so
// that a file moved or copied in the other replica can be produced by a local copy.
//
// Contract:
// - insertEntry replaces any previous mapping of the location and of the fingerprint:
//   the most recent entry for a fingerprint wins. deleteEntry forgets a location and
//   the fingerprint mapped to it; renameEntry moves a location's mapping to a new one.
// - With "xferbycopying" off, insertEntry, deleteEntry and renameEntry do nothing and
//   lookup is a programming error (std::logic_error).
// - init registers the preference and makes every removal and move done through Os
//   call deleteEntry and renameEntry first (and a move tell TransferReplaced which
//   location it replaces).
// - The tables are process-wide and touched only by the event loop's thread. A scan on
//   another thread collects its insertions in a Batch (held open by a Collecting scope
//   on that thread); the loop's thread hands them over with insertBatch, in the place
//   the scan would have made them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "fs/Fingerprint.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Prefs.h"

namespace Xferhint {

using Location = std::pair<Fspath::Fspath, Path::Path>;

extern Prefs::Pref<bool> xferbycopying;  // "xferbycopying"

void init();

void insertEntry(const Location& location, const Fingerprint::FullFingerprint& fingerprint);
void insertEntry(const Fspath::Fspath& fspath, const Path::Path& path, const Fingerprint::FullFingerprint& fingerprint);

using Batch = std::vector<std::pair<Location, Fingerprint::FullFingerprint>>;
class Collecting {
 public:
  explicit Collecting(Batch& batch);
  ~Collecting();
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;

 private:
  Batch* saved_;
};
void insertBatch(Batch batch);

void deleteEntry(const Location& location);
void renameEntry(const Location& from, const Location& to);

// The most recent location recorded for the fingerprint.
std::optional<Location> lookup(const Fingerprint::FullFingerprint& fingerprint);

}  // namespace Xferhint
