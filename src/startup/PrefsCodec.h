// How preference cells travel when the client copies its values to the server: each
// cell, the pair (value, names), is one value encoding with sharing on, and loading
// replaces both halves of the cell.
#pragma once

#include <tuple>

#include "remote/Marshal.h"
#include "startup/Prefs.h"

namespace Prefs {

template <class T>
CellTransfer cellTransfer(std::shared_ptr<Cell<T>> cell) {
  if constexpr (!Marshal::encodable<T>) {
    // A preference type that has not declared its encoding yet cannot be copied to a
    // server; refuse loudly rather than send something the peer misreads.
    auto missing = [cell]() -> std::string {
      throw Util::Fatal("Internal error: preference " + cell->names.back() + " has a value that cannot be encoded");
    };
    return CellTransfer{missing, [missing](std::string_view) { missing(); }};
  } else {
    return CellTransfer{
      [cell]() -> std::string {
        const Cell<T>& c = *cell;
        return Marshal::encode(std::tie(c.value, c.names), true);
      },
      [cell](std::string_view bytes) {
        // Decoded completely before the cell changes, so a bad value leaves it as it was.
        auto pair = Marshal::decode<std::pair<T, std::vector<std::string>>>(bytes);
        cell->value = std::move(pair.first);
        cell->names = std::move(pair.second);
      }};
  }
}

}  // namespace Prefs
