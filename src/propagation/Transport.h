// Transport: carries out the reconciliation items the user accepted, each with the
// file operation it needs, and writes the beginning, end or failure of every action to
// the log.
//
// Contract:
// - Every item that acts on a replica is admitted through one process-wide gate with
//   weight 1: at most "maxthreads" of them are in progress at once. The limit is read
//   again each time an item asks for admission, so a change applies to the next item.
//   An item whose id is aborted by the time it is admitted fails with the abort error
//   before it logs or touches anything.
// - Items that cannot be synchronized and conflicts are skipped with one log line and
//   succeed; nothing touches a replica for them.
// - A failing operation fails only its own item: a Util::Transient or Util::Fatal error
//   is logged with "Failed: " and passed on unchanged; other exceptions pass on without
//   the log line. Combinations propagation can never be given are std::logic_error.
// - startPropagation clears the abort registry; both it and finishPropagation write
//   their time-stamped line to the log.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "archive/Common.h"
#include "propagation/Files.h"
#include "fs/Uutil.h"
#include "remote/Lwt.h"
#include "startup/Prefs.h"

namespace Transport {

extern Prefs::Pref<int> maxthreads;  // "maxthreads"

// Registers "maxthreads" and creates the item gate.
void init();

void startPropagation();
void finishPropagation();

// Shows the outcome of an external merge (whether the command exited with status 0, a
// title, the report) and answers whether to go on.
using MergeDisplay = Files::MergeDisplay;

// Propagates one item between the two roots of the run (replica 1 is root1). The item
// is held by its handle until its propagation ends; nothing copies its records.
Lwt::Promise<void> propagateItem(Common::Root root1, Common::Root root2, Common::ReconItemRef item,
                                 Uutil::ItemId itemId, MergeDisplay mergeDisplay);

// The same between the two installed roots of the run.
Lwt::Promise<void> propagateItemOfRun(Common::ReconItemRef item, Uutil::ItemId itemId, MergeDisplay mergeDisplay);

// The (data, resource fork) lengths of the version now in the target replica.
std::pair<Uutil::FileSize, Uutil::FileSize> targetLengths(const Common::UpdateItem& fromUpdate,
                                                           const Common::UpdateItem& toUpdate);

// The line startPropagation / finishPropagation log for a given local time.
std::string startLine(const struct tm& t);
std::string finishLine(const struct tm& t);

}  // namespace Transport
