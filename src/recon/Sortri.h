// Sortri: the order in which reconciliation items are reviewed and propagated.
//
// Contract:
// - Items that need attention (conflicts and errors) always come first; then items whose
//   path matches `sortfirst`, and last those matching `sortlast` (sortfirst wins when both
//   match); with `sortnewfirst`, new items before the others; with `sortbysize`, smaller
//   transfers first; finally the raw path bytes, compared as unsigned, a prefix first.
// - `sortnewfirst` is read once when a comparison is obtained; the other preferences at
//   every comparison.
// - sortReconItems is stable: items that no key separates keep their input order.
#pragma once

#include <functional>
#include <vector>

#include "archive/Common.h"
#include "paths/Pred.h"
#include "startup/Prefs.h"

namespace Sortri {

extern Prefs::Pref<bool> sortbysize;    // "sortbysize"
extern Prefs::Pref<bool> sortnewfirst;  // "sortnewfirst"
const Pred::Pred& sortfirst();          // "sortfirst"
const Pred::Pred& sortlast();           // "sortlast"

// Negative when a comes first, positive when b does, zero when no key separates them.
using Comparison = std::function<int(const Common::ReconItem& a, const Common::ReconItem& b)>;

// The comparison with the current value of `sortnewfirst` fixed into it.
Comparison comparison();
int compareReconItems(const Common::ReconItem& a, const Common::ReconItem& b);

// Either side of a Differ item was created; never for CannotSync.
bool isNew(const Common::ReconItem& item);

// The items in the order of compareReconItems (a stable merge sort).
std::vector<Common::ReconItem> sortReconItems(std::vector<Common::ReconItem> items);

void init();

}  // namespace Sortri
