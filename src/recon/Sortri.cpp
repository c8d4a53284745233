/*
 * Orders reconciliation items by a chain of keys, where a later key is consulted only while the
 * earlier ones have all returned zero. compareWith holds the chain; comparison, compareReconItems
 * and sortReconItems end in it and differ in when sortnewfirst is read. The preferences and the
 * two path predicates are shared state that init fills, so init has to run before items are
 * compared.
 */
#include "recon/Sortri.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "startup/Trace.h"
#include "startup/Util.h"

namespace Sortri {

Prefs::Pref<bool> sortbysize;
Prefs::Pref<bool> sortnewfirst;

namespace {

std::optional<Pred::Pred> sortfirstPred;
std::optional<Pred::Pred> sortlastPred;

// -1 when p holds for a only, +1 when for b only.
template <class P>
int holdsFirst(P&& p, const Common::ReconItem& a, const Common::ReconItem& b) {
  // Both true or both false gives 0, which hands the decision to the next key.
  bool pa = p(a), pb = p(b);
  if (pa && !pb) return -1;
  if (pb && !pa) return 1;
  return 0;
}

bool matches(const Pred::Pred& pred, const Common::ReconItem& item) {
  return Pred::test(pred, Path::toString(item.path));
}

int compareLengths(const Common::ReconItem& a, const Common::ReconItem& b) {
  Uutil::FileSize la = Common::itemLength(a), lb = Common::itemLength(b);
  // Two tests with < instead of a subtraction, so a large difference cannot overflow into the
  // wrong sign.
  if (la < lb) return -1;
  if (lb < la) return 1;
  return 0;
}

// Raw bytes, unsigned, whatever the case mode: the display order must not depend on it.
int comparePathBytes(const Path::Path& a, const Path::Path& b) {
  // std::string compares chars as unsigned bytes and puts a prefix first: "a" comes before "a/b",
  // and byte 0xC3 after "z".
  int c = Path::toString(a).compare(Path::toString(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareWith(bool newFirst, const Common::ReconItem& a, const Common::ReconItem& b) {
  int result = holdsFirst(Common::isProblematic, a, b);
  if (result == 0) result = holdsFirst([](const auto& i) { return matches(*sortfirstPred, i); }, a, b);
  // Negated, so an item that alone matches sortlast gets +1 and goes later. An item matching both
  // patterns goes ahead of a plain one through the key above, but behind one that matches
  // sortfirst only.
  if (result == 0) result = -holdsFirst([](const auto& i) { return matches(*sortlastPred, i); }, a, b);
  if (result == 0 && newFirst) result = holdsFirst(isNew, a, b);
  // Read at each comparison, so the preference must not change during a sort: std::stable_sort
  // needs one consistent order.
  if (result == 0 && sortbysize.get()) result = compareLengths(a, b);
  if (result == 0) result = comparePathBytes(a.path, b.path);
  static const std::string category = "sort";
  if (Trace::debugEnabled(category))
    Util::debug(category, [&] {
      Util::printMessage("%s <= %s --> %d\n", Path::toString(a.path).c_str(), Path::toString(b.path).c_str(),
                         result);
    });
  return result;
}

}  // namespace

const Pred::Pred& sortfirst() { return Util::optionValue(sortfirstPred); }
const Pred::Pred& sortlast() { return Util::optionValue(sortlastPred); }

bool isNew(const Common::ReconItem& item) {
  // get_if gives null for the other alternatives of the variant, so those items count as not new.
  const auto* d = std::get_if<Common::Differ>(&item.replicas);
  return d && (d->left.status == Common::Status::Created || d->right.status == Common::Status::Created);
}

Comparison comparison() {
  bool newFirst = sortnewfirst.get();
  return [newFirst](const Common::ReconItem& a, const Common::ReconItem& b) { return compareWith(newFirst, a, b); };
}

int compareReconItems(const Common::ReconItem& a, const Common::ReconItem& b) {
  return compareWith(sortnewfirst.get(), a, b);
}

std::vector<Common::ReconItem> sortReconItems(std::vector<Common::ReconItem> items) {
  // One comparison serves the whole sort, so sortnewfirst cannot change between two of its steps.
  Comparison cmp = comparison();
  // std::stable_sort is a merge sort; it moves items, so directory updates are not copied.
  std::stable_sort(items.begin(), items.end(),
                   [&](const Common::ReconItem& a, const Common::ReconItem& b) { return cmp(a, b) < 0; });
  return items;
}

void init() {
  sortbysize = Prefs::createBool(
      "sortbysize", false, "list changed files by size, not name",
      "When this flag is set, items are listed and propagated by the size of their transfer, smallest "
      "first, instead of by path; conflicts and errors still come first. Over a slow link this lets "
      "many small files through before a few large ones.");
  sortnewfirst = Prefs::createBool("sortnewfirst", false, "list new before changed files",
                                   "When this flag is set, items that create a file or directory in either "
                                   "replica are listed before those that change or delete one; conflicts and "
                                   "errors still come first.");
  // compareWith dereferences both predicates unchecked, so they have to be set here even when no
  // pattern is configured.
  sortfirstPred = Pred::create("sortfirst",
                               "Items whose path matches one of these patterns are listed first, right after "
                               "conflicts and errors.");
  sortlastPred = Pred::create("sortlast",
                              "Items whose path matches one of these patterns are listed last, unless they "
                              "also match sortfirst.");
}

}  // namespace Sortri
