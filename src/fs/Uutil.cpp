/*
 * Supplies hashes reduced to 30 bits, a replaceable progress callback and a copy loop between
 * descriptors. Both stream copies run through one loop and one static buffer, and report to the
 * callback they are given, not to the progress sink.
 */
#include "fs/Uutil.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "fs/Fd.h"
#include "startup/Util.h"

namespace Uutil {

namespace {

constexpr std::uint64_t mask30 = 0x3FFFFFFF;

// Folds all 64 bits into 30 so that no part of the input is thrown away.
int fold30(std::uint64_t h) { return static_cast<int>((h ^ (h >> 30) ^ (h >> 60)) & mask30); }

// Does nothing until setProgressSink replaces it, so progress may be reported before that.
ProgressSink theSink = [](ItemId, FileSize, const std::string&) {};

char streamBuffer[streamBufferSize];

constexpr FileSize notifyThreshold = 102400;

// limit < 0: copy until end of input.
void copy(int source, int target, FileSize limit, const std::function<void(FileSize)>& notify) {
  Util::convertErrorsToTransient("readWrite", [&] {
    FileSize count = 0;
    FileSize remaining = limit;
    while (limit < 0 || remaining > 0) {
      size_t wanted = streamBufferSize;
      // Never asks for more than the limit leaves, so the source is not read past it: a limit of
      // 20000 is read as at most 16384, then the rest.
      if (limit >= 0 && remaining < static_cast<FileSize>(wanted)) wanted = static_cast<size_t>(remaining);
      size_t n = Fd::readSome(source, streamBuffer, wanted, "");
      // End of input before the limit is no error here; a caller that needs the exact length must
      // add up what notify received.
      if (n == 0) break;
      Fd::writeAll(target, streamBuffer, n, "");
      count += static_cast<FileSize>(n);
      if (limit >= 0) remaining -= static_cast<FileSize>(n);
      // With full buffers, six make 98304 and stay quiet; the seventh makes 114688 and is
      // reported.
      if (count > notifyThreshold) {
        notify(count);
        count = 0;
      }
    }
    if (count > 0) notify(count);
  });
}

}  // namespace

int hashCombine(std::int64_t x, std::int64_t y) {
  // Unsigned arithmetic: wrap-around is the intended reduction, not overflow.
  std::uint64_t h = 17u * static_cast<std::uint64_t>(x) + 257u * static_cast<std::uint64_t>(y);
  // Masking the unsigned sum keeps negative inputs in range: x = -1, y = 0 gives 2^30 - 17.
  return static_cast<int>(h & mask30);
}

int hashString(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  // Taking bytes as unsigned char keeps the hash independent of whether plain char is signed.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fold30(h);
}

int hashInt64(std::int64_t v) {
  std::uint64_t z = static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ull;  // splitmix64 finalizer
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return fold30(z);
}

namespace Filesize {

std::string toString(FileSize s) { return std::to_string(s); }

int hash(FileSize s) {
  auto low = static_cast<std::int64_t>(static_cast<long>(s));
  std::int64_t high = s >> 31;
  return hashCombine(low, high);
}

double percentOf(FileSize size, FileSize total) {
  if (total == 0) return 100.0;
  return 100.0 * static_cast<double>(size) / static_cast<double>(total);
}

}  // namespace Filesize

ItemId itemIdOfLine(int line) { return line; }

int itemIdToLine(ItemId id) {
  assert(id != dummyItemId);
  // Still stops the dummy id when NDEBUG has removed the assertion.
  if (id == dummyItemId) throw Util::Fatal("Internal error: the dummy item id has no line");
  return id;
}

void setProgressSink(ProgressSink sink) { theSink = std::move(sink); }

void reportProgress(ItemId id, FileSize bytes, const std::string& kind) {
  if (id == dummyItemId) return;
  theSink(id, bytes, kind);
}

void copyStream(int sourceFd, int targetFd, const std::function<void(FileSize)>& notify) {
  copy(sourceFd, targetFd, -1, notify);
}

void copyStreamBounded(int sourceFd, int targetFd, FileSize length, const std::function<void(FileSize)>& notify) {
  // A negative length would mean "no limit" to copy(), so it has to be caught here.
  if (length <= 0) return;
  copy(sourceFd, targetFd, length, notify);
}

}  // namespace Uutil
