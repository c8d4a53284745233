// Uutil: 64-bit byte counts, the hash combiner every property hash is built with, the
// progress channel of the user interface and the buffered stream copy.
//
// Contract:
// - FileSize is a signed 64-bit byte count; Filesize::dummy (-1) means "unknown".
// - hashCombine and the generic hashes give the same value for the same input on every
//   host (they feed the archive checksum that both hosts compute), always in 0..2^30-1.
// - The progress sink and the stream buffer are process-wide and unguarded; stream
//   copies never yield, so two of them never interleave.
// - Stream copies work on file descriptors; system errors become Transient errors
//   for the operation "readWrite".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Uutil {

// (17 x + 257 y) reduced to 30 bits; callers pass the running hash as y.
int hashCombine(std::int64_t x, std::int64_t y);

// The generic hashes applied to strings and integers inside property hashes: stable
// across hosts and reduced to 30 bits.
int hashString(std::string_view s);
int hashInt64(std::int64_t v);

using FileSize = std::int64_t;

namespace Filesize {
inline constexpr FileSize zero = 0;
inline constexpr FileSize dummy = -1;
inline FileSize add(FileSize a, FileSize b) { return a + b; }
inline FileSize sub(FileSize a, FileSize b) { return a - b; }
inline FileSize ofInt(long v) { return static_cast<FileSize>(v); }
inline long toInt(FileSize s) { return static_cast<long>(s); }
inline FileSize ofFloat(double v) { return static_cast<FileSize>(v); }
inline double toFloat(FileSize s) { return static_cast<double>(s); }
inline FileSize ofInt64(std::int64_t v) { return v; }
inline std::int64_t toInt64(FileSize s) { return s; }
std::string toString(FileSize s);
// hashCombine(low, high): low = the value truncated to an int, high = value >> 31.
int hash(FileSize s);
// 100.0 when total is 0.
double percentOf(FileSize size, FileSize total);
}  // namespace Filesize

// ---------------------------------------------------------------- progress

// Identifies the item being propagated in the user interface; -1 is "no item".
using ItemId = int;
inline constexpr ItemId dummyItemId = -1;
ItemId itemIdOfLine(int line);
// Asserts that the id is not the dummy.
int itemIdToLine(ItemId id);

using ProgressSink = std::function<void(ItemId, FileSize, const std::string&)>;
void setProgressSink(ProgressSink sink);
// Does nothing for the dummy id.
void reportProgress(ItemId id, FileSize bytes, const std::string& kind);

// ---------------------------------------------------------------- stream copy

inline constexpr int streamBufferSize = 16384;
inline constexpr FileSize bufferSize = streamBufferSize;

// Copies source to target until end of input; notify(n) gets the bytes copied since
// the previous call, whenever more than 102400 have accumulated and once at the end.
void copyStream(int sourceFd, int targetFd, const std::function<void(FileSize)>& notify);
// The same, stopping after length bytes or at end of input, whichever comes first.
void copyStreamBounded(int sourceFd, int targetFd, FileSize length, const std::function<void(FileSize)>& notify);

}  // namespace Uutil
