#include "archive/Abort.h"

#include <atomic>
#include <unordered_set>

namespace Abort {

namespace {
const char* const abortedText = "Aborted";
// Each item has an id of its own, so a run with many failures keeps many entries.
std::unordered_set<Uutil::ItemId> aborted;
// Set by the interrupt key's signal handler too, and read by worker threads: a lock-free
// atomic is safe for both.
std::atomic<bool> everything = false;
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void reset() {
  aborted.clear();
  everything = false;
}

void file(Uutil::ItemId id) {
  Util::debug("abort", [&] { Util::printMessage("Aborting line %d\n", id); });
  aborted.insert(id);
}

void all() { everything = true; }

void check(Uutil::ItemId id) {
  Util::debug("abort", [&] { Util::printMessage("Checking line %d\n", id); });
  if (everything || aborted.count(id) != 0) {
    Util::debug("abort", [&] { Util::printMessage("Abort failure for line %d\n", id); });
    throw Util::Transient(abortedText);
  }
}

void checkAll() {
  if (everything) throw Util::Transient(abortedText);
}

bool isAbortError(const Util::Transient& e) { return e.text() == abortedText; }

bool isAbortError(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient& t) {
    return isAbortError(t);
  } catch (...) {
    return false;
  }
}

}  // namespace Abort
