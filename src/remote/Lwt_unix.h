// Lwt_unix: the event loop, timers and non-blocking descriptor operations.
//
// Contract:
// - run_until_resolved(p) runs loop turns until p has finished and returns its value
//   or rethrows its exception. It may be called from code the loop runs (nested); the
//   nested call drives the same timers and descriptors.
// - One turn: compute the delay from the earliest timer (none: no limit; a due-at-once
//   timer: 0); wait with poll on every pending descriptor; fire the due timers
//   (earliest first, ties by creation) but never one created after this step began,
//   so a timer made by a woken thread fires in a later turn; then perform the pending
//   read of each ready reader, then the pending write of each ready writer, the most
//   recently registered action of a descriptor first, one per descriptor and direction.
// - A descriptor that is not open (closed behind the loop's back) counts as ready, so
//   its pending operation runs and fails its own promise with the error; the loop
//   itself goes on. Would-block and interrupted operations stay pending.
// - Timers read the time of day at most once per turn. When the wait timed out, the
//   earliest timer counts as due; when a descriptor woke the wait early, no timer
//   fires before its time.
// - async_read / async_write try the operation at once and register it with the loop
//   only when it would block. The buffer must stay alive until the promise finishes.
//   Errors are Util::SystemError values (code, "read"/"write").
// - Only descriptors that poll can wait on (pipes, sockets, terminals) are supported.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "remote/Lwt.h"
#include "startup/Util.h"

namespace Lwt_unix {

namespace detail {
// One turn of the loop.
void turn();
}  // namespace detail

template <class T>
T run_until_resolved(Lwt::Promise<T> p) {
  while (p.isSleeping()) detail::turn();
  return p.take();
}

// Resolved after delay seconds; a delay <= 0 is due at the next turn.
Lwt::Promise<void> sleep_for(double delay);

// The number of bytes read into buffer[offset, offset + length) (0 at end of stream).
Lwt::Promise<size_t> async_read(int fd, std::span<char> buffer, size_t offset, size_t length);
// The number of bytes of buffer[offset, offset + length) written.
Lwt::Promise<size_t> async_write(int fd, std::span<const char> buffer, size_t offset, size_t length);
// Resolved when fd is readable (a read would not block).
Lwt::Promise<void> wait_readable(int fd);

// A buffered input stream over a descriptor that the caller has put in non-blocking
// mode (on a blocking one a read stalls the whole program). A shared handle; the
// descriptor stays the caller's to close.
class InputStream {
 public:
  explicit InputStream(int fd, size_t bufferSize = 4096);
  int fd() const;
  // The next byte; Util::BlockedIO when no byte is available without blocking,
  // Util::EndOfFile at the end of the stream, Util::SystemError on other errors.
  char input_char() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// One line without its newline. At the end of the stream the bytes read so far are
// the line when there is at least one; with none the promise fails with
// Util::EndOfFile.
Lwt::Promise<std::string> read_line_async(InputStream in);

// Pending timers and descriptor actions (for diagnostics and tests).
size_t pendingTimers();
size_t pendingReaders();
size_t pendingWriters();

// Puts the loop back as it is now: the timers and descriptor actions registered since
// are forgotten (their promises never resolve); those pending now stay pending unless
// they have finished meanwhile.
Util::Restorer saveState();

}  // namespace Lwt_unix
