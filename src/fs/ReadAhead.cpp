/*
 * Runs a pread loop on a second thread that fills a ring of buffers while the calling thread hands
 * the filled ones to the consumer. Both threads share one Ring: its counters and flags change
 * under the mutex, and one condition variable signals in both directions. Buffers are used without
 * the lock, because a slot belongs to the reader until `filled` passes it and to the caller until
 * `emptied` does. Without a second thread, a plain loop does the same work in one buffer.
 */
#include "fs/ReadAhead.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "startup/Util.h"

namespace ReadAhead {

namespace {

// One pread, retried when a signal interrupts it; -1 with errno set on failure.
ssize_t readAt(int fd, unsigned char* buffer, std::size_t count, off_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, count, at);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::uint64_t onCaller(int fd, off_t offset, std::string_view name, const Consume& consume) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[pieceSize]);
  std::uint64_t handed = 0;
  for (;;) {
    // The position follows from the bytes handed so far, so a short read only makes a smaller
    // piece: after 100 bytes from offset 10, the next read starts at 110.
    ssize_t n = readAt(fd, buffer.get(), pieceSize, offset + static_cast<off_t>(handed));
    if (n < 0) Util::throwSystemError("read", name);
    if (n == 0) return handed;
    handed += static_cast<std::uint64_t>(n);
    if (!consume(buffer.get(), static_cast<std::size_t>(n))) return handed;
  }
}

// The pieces between the reading thread and the caller: the reader fills slot
// (filled % pieces) while fewer than `pieces` are waiting; the caller empties slot
// (emptied % pieces).
struct Ring {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<unsigned char[]> data[pieces];
  std::size_t length[pieces] = {};
  // Neither counter is ever wound back; their difference is the number of waiting pieces. With
  // filled 5 and emptied 2, three wait, the reader writes slot 1 next and the caller takes slot 2.
  std::size_t filled = 0, emptied = 0;
  bool ended = false, cancelled = false;
  int error = 0;
};

void readAll(Ring& ring, int fd, off_t offset) {
  off_t at = offset;
  for (;;) {
    std::size_t slot;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return ring.cancelled || ring.filled - ring.emptied < pieces; });
      if (ring.cancelled) break;
      slot = ring.filled % pieces;
    }
    ssize_t n = readAt(fd, ring.data[slot].get(), pieceSize, at);
    std::lock_guard lock(ring.mutex);
    if (n <= 0) {
      // errno is per thread, so the ring carries the value over for the caller to restore before
      // it throws.
      if (n < 0) ring.error = errno;
      break;
    }
    ring.length[slot] = static_cast<std::size_t>(n);
    at += n;
    ++ring.filled;
    ring.changed.notify_all();
  }
  // Each break above leaves the scope of its lock, so the mutex is free to be taken again here.
  std::lock_guard lock(ring.mutex);
  ring.ended = true;
  ring.changed.notify_all();
}

}  // namespace

std::uint64_t each(int fd, off_t offset, std::string_view name, const Consume& consume, bool ahead) {
  if (!ahead) return onCaller(fd, offset, name, consume);
  Ring ring;
  for (auto& d : ring.data) d.reset(new unsigned char[pieceSize]);
  std::thread reader;
  try {
    reader = std::thread(readAll, std::ref(ring), fd, offset);
  } catch (const std::system_error&) {
    return onCaller(fd, offset, name, consume);
  }
  // Whatever ends the consuming, the reader stops and is joined before the ring goes.
  struct Join {
    Ring& ring;
    std::thread& reader;
    // Runs before `reader` and `ring` are destroyed, being declared after them. The mutex is
    // released before the join, since a waiting reader needs it to see `cancelled`.
    ~Join() {
      {
        std::lock_guard lock(ring.mutex);
        ring.cancelled = true;
        ring.changed.notify_all();
      }
      reader.join();
    }
  } join{ring, reader};
  std::uint64_t handed = 0;
  for (;;) {
    std::size_t slot;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return ring.filled > ring.emptied || ring.ended; });
      if (ring.filled == ring.emptied) {
        if (ring.error != 0) {
          errno = ring.error;
          Util::throwSystemError("read", name);
        }
        return handed;
      }
      slot = ring.emptied % pieces;
    }
    std::size_t n = ring.length[slot];
    handed += n;
    bool more = consume(ring.data[slot].get(), n);
    if (!more) return handed;
    // Raised only once consume has returned; earlier, the reader could overwrite the slot still
    // being consumed.
    std::lock_guard lock(ring.mutex);
    ++ring.emptied;
    ring.changed.notify_all();
  }
}

}  // namespace ReadAhead
