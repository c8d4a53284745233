// Abort: the user's requests to stop one item or every item of a propagation.
//
// Contract:
// - The set of aborted items and the abort-everything flag are process-wide; reset
//   clears both.
// - check(id) throws Util::Transient "Aborted" once the flag is set or id was
//   aborted; isAbortError recognises exactly that error.
// - all() only sets the flag, so a signal handler may call it.
// - checkAll() throws the same error once the flag is set; unlike check it may run on
//   any thread (the per-item set belongs to the loop's thread).
#pragma once

#include <exception>

#include "fs/Uutil.h"
#include "startup/Util.h"

namespace Abort {

void reset();
void file(Uutil::ItemId id);
void all();
void check(Uutil::ItemId id);
void checkAll();
bool isAbortError(const Util::Transient& e);
bool isAbortError(std::exception_ptr e);

}  // namespace Abort
