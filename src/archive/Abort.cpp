#include "archive/Abort.h"

#include <algorithm>
#include <csignal>
#include <vector>

namespace Abort {

namespace {
const char* const abortedText = "Aborted";
std::vector<Uutil::ItemId> aborted;
// Set by the interrupt key's signal handler too.
volatile std::sig_atomic_t everything = 0;
}  // namespace

void reset() {
  aborted.clear();
  everything = 0;
}

void file(Uutil::ItemId id) {
  Util::debug("abort", [&] { Util::printMessage("Aborting line %d\n", id); });
  // Every failing child of a directory aborts its item again; one entry is enough, and
  // keeps each later check short.
  if (std::find(aborted.begin(), aborted.end(), id) == aborted.end()) aborted.push_back(id);
}

void all() { everything = 1; }

void check(Uutil::ItemId id) {
  Util::debug("abort", [&] { Util::printMessage("Checking line %d\n", id); });
  if (everything || std::find(aborted.begin(), aborted.end(), id) != aborted.end()) {
    Util::debug("abort", [&] { Util::printMessage("Abort failure for line %d\n", id); });
    throw Util::Transient(abortedText);
  }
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
