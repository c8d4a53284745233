// ReadAhead: a large file read on a thread of its own while the caller consumes what
// was read. Digesting a file costs several times what reading it from the page cache
// does, and one after the other the reads add a quarter to the time; side by side
// they vanish behind the digest.
//
// Contract:
// - each(fd, offset, name, consume) hands the bytes of the file at fd from `offset`
//   to its end to consume(data, n), in order, in pieces of at most `pieceSize`, and
//   returns how many it handed. A file that grows meanwhile is read to its new end,
//   one that shrinks to its actual end. consume returning false ends the reading
//   there (its piece counts as handed).
// - Reads use pread: the descriptor's position does not move, and the descriptor is
//   only borrowed for the call.
// - A failing read is a Util::SystemError naming "read" and `name`, thrown once the
//   pieces read before it were consumed; what consume throws passes through. Either
//   way the reading thread has ended before each returns or throws.
// - At most `pieces` pieces are held at once (2 MB). When no thread can be had the
//   file is read and consumed on the caller's thread, with the same results; so it
//   is when the caller says the file is too short to be worth a thread (`ahead`).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ReadAhead {

inline constexpr std::size_t pieceSize = 512 * 1024;
inline constexpr std::size_t pieces = 4;
// Below this a thread costs more than the reads it hides.
inline constexpr std::uint64_t worthIt = 8 << 20;

using Consume = std::function<bool(const unsigned char* data, std::size_t n)>;

std::uint64_t each(int fd, off_t offset, std::string_view name, const Consume& consume, bool ahead = true);

}  // namespace ReadAhead
