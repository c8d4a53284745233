// How preference cells are encoded when the client copies its values to the server.
// The value encoding is not built yet: until then a dump or load is an internal error.
#pragma once

#include "startup/Prefs.h"

namespace Prefs {

template <class T>
CellTransfer cellTransfer(std::shared_ptr<Cell<T>>) {
  auto missing = [] { throw Util::Fatal("Internal error: preference values cannot be encoded yet"); };
  return CellTransfer{[missing]() -> std::string { missing(); return {}; },
                      [missing](std::string_view) { missing(); }};
}

}  // namespace Prefs
