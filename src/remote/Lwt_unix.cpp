/*
 * Drives timers and non-blocking descriptor I/O from one process-wide loop. Work that cannot
 * finish at once is stored as a timer or action together with a promise, which the caller gets
 * back; turn then waits in ppoll, fires due timers and lets perform settle the ready actions. One
 * sequence counter numbers timers and actions alike, so turn can hold back timers made while it is
 * firing and saveState can drop whatever came after its mark. Entries leave their container before
 * their promise is woken, because waiters may re-enter the loop.
 */
#include "remote/Lwt_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "remote/Pqueue.h"
#include "startup/Util.h"

namespace Lwt_unix {

namespace {

struct Timer {
  double wakeTime;  // 0.0: due at once
  long long sequence;
  Lwt::Promise<void> promise;
};

// A wake time of 0.0 sorts ahead of real clock times, and equal times fall back to creation order:
// (0.0, 7) comes before (100.5, 3), which comes before (100.5, 4).
struct TimerLess {
  bool operator()(const Timer& a, const Timer& b) const noexcept {
    if (a.wakeTime != b.wakeTime) return a.wakeTime < b.wakeTime;
    return a.sequence < b.sequence;
  }
};

enum class Kind { Read, Write, WaitReadable };

struct Action {
  int fd;
  Kind kind;
  char* data = nullptr;  // Read: the destination; Write: the source (never written)
  size_t length = 0;
  Lwt::Promise<size_t> count;  // Read, Write
  Lwt::Promise<void> ready;    // WaitReadable
  long long sequence = 0;
};

struct Loop {
  Pqueue::Queue<Timer, TimerLess> timers;
  long long sequence = 0;  // of the latest timer or action registered
  // Front: most recently registered.
  std::list<Action> readers, writers;
};

Loop& loop() {
  static Loop* l = new Loop();  // never destroyed: promises may outlive static teardown
  return *l;
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::exception_ptr systemError(int code, const char* function) {
  return std::make_exception_ptr(Util::SystemError(code, function, ""));
}

// Distinct descriptors of a pending list, in list order.
std::vector<int> descriptors(const std::list<Action>& actions) {
  std::vector<int> fds;
  // Polling needs each descriptor once, however many actions wait on it: entries for 5, 3, 5 give
  // [5, 3].
  for (const Action& a : actions)
    if (std::find(fds.begin(), fds.end(), a.fd) == fds.end()) fds.push_back(a.fd);
  return fds;
}

bool isBadDescriptor(int fd) { return fcntl(fd, F_GETFL) == -1 && errno == EBADF; }

// Performs the most recently registered action of a ready descriptor and settles it.
void perform(std::list<Action>& actions, int fd) {
  auto it = std::find_if(actions.begin(), actions.end(), [fd](const Action& a) { return a.fd == fd; });
  if (it == actions.end()) return;  // a nested loop settled it already
  // Stays 0 for WaitReadable, which makes no system call and so takes the success path below.
  ssize_t n = 0;
  if (it->kind == Kind::Read)
    n = ::read(fd, it->data, it->length);
  else if (it->kind == Kind::Write)
    n = ::write(fd, it->data, it->length);
  if (n < 0) {
    int e = errno;
    // The entry stays in the list, so the next turn polls the descriptor and tries again.
    if (wouldBlock(e) || e == EINTR) return;
    Action a = std::move(*it);
    actions.erase(it);
    std::exception_ptr err = systemError(e, a.kind == Kind::Write ? "write" : "read");
    if (a.kind == Kind::WaitReadable)
      Lwt::wakeup_exn(a.ready, err);
    else
      Lwt::wakeup_exn(a.count, err);
    return;
  }
  // The entry goes before anybody hears of the outcome: the waiters may register
  // new actions on the same descriptor or run the loop themselves.
  Action a = std::move(*it);
  actions.erase(it);
  if (a.kind == Kind::WaitReadable)
    Lwt::wakeup(a.ready);
  else
    Lwt::wakeup(a.count, static_cast<size_t>(n));
}

// Registers a pending action in front of the older ones.
void enqueue(std::list<Action>& actions, Action a) {
  a.sequence = ++loop().sequence;
  actions.push_front(std::move(a));
}

// Subtracting avoids the wraparound that offset + length could have. With size 10 and offset 8, a
// length of 2 passes and 3 throws.
void checkRange(size_t size, size_t offset, size_t length, const char* what) {
  if (offset > size || length > size - offset) throw std::invalid_argument(what);
}

}  // namespace

namespace detail {

void turn() {
  Loop& L = loop();

  bool haveNow = false;
  double cachedNow = 0;
  auto now = [&] {
    if (!haveNow) {
      cachedNow = Util::currentTime();
      haveNow = true;
    }
    return cachedNow;
  };

  double delay = -1;  // no limit
  if (!L.timers.is_empty()) {
    const Timer& first = L.timers.find_min();
    delay = first.wakeTime == 0.0 ? 0.0 : std::max(0.0, first.wakeTime - now());
  }

  std::vector<int> readFds = descriptors(L.readers), writeFds = descriptors(L.writers);
  std::vector<int> readyReaders, readyWriters;
  // Only a timer that is already due, with no pending descriptors, skips the wait. With
  // descriptors the poll still runs, with a zero timeout, so a steady supply of due timers cannot
  // starve them.
  if (!(readFds.empty() && writeFds.empty() && delay == 0)) {
    std::vector<pollfd> fds;
    std::unordered_map<int, size_t> slot;
    auto want = [&](int fd, short events) {
      auto [it, added] = slot.emplace(fd, fds.size());
      if (added) fds.push_back(pollfd{fd, 0, 0});
      fds[it->second].events |= events;
    };
    for (int fd : readFds) want(fd, POLLIN);
    for (int fd : writeFds) want(fd, POLLOUT);

    timespec limit{};
    // Rounded up so that the wait is not cut short: 1.25 gives 1 s and 250000000 ns. A fraction
    // such as 0.9999999999 rounds to a full 1000000000 ns and must be carried into the seconds,
    // because ppoll rejects such a tv_nsec.
    if (delay >= 0) {
      limit.tv_sec = static_cast<time_t>(delay);
      limit.tv_nsec = static_cast<long>(std::ceil((delay - std::floor(delay)) * 1e9));
      if (limit.tv_nsec >= 1000000000L) {
        ++limit.tv_sec;
        limit.tv_nsec -= 1000000000L;
      }
    }
    int rc = ppoll(fds.data(), fds.size(), delay < 0 ? nullptr : &limit, nullptr);
    if (rc < 0) {
      if (errno != EINTR) Util::throwSystemError("select", "");
    } else {
      bool bad = std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents & POLLNVAL; });
      if (bad) {
        // Only the descriptors that are not open count this turn; their pending
        // operation will report the error to its own waiter.
        for (int fd : readFds)
          if (isBadDescriptor(fd)) readyReaders.push_back(fd);
        for (int fd : writeFds)
          if (isBadDescriptor(fd)) readyWriters.push_back(fd);
      } else {
        // POLLHUP and POLLERR arrive unrequested and count as ready, so the operation itself
        // reports the end of the stream or the error.
        for (int fd : readFds)
          if (fds[slot[fd]].revents & (POLLIN | POLLHUP | POLLERR)) readyReaders.push_back(fd);
        for (int fd : writeFds)
          if (fds[slot[fd]].revents & (POLLOUT | POLLHUP | POLLERR)) readyWriters.push_back(fd);
        // A wait that ran its full course makes the earliest timer due even when the
        // clock's granularity says otherwise; a wait cut short by a descriptor does not.
        if (rc == 0 && delay > 0 && haveNow) cachedNow += delay;
      }
    }
  }

  // Timers made by the waiters woken below get higher numbers. If this is 12 and a waiter calls
  // sleep_for(0), its timer gets 13, sorts first and ends the loop; without the limit, a thread
  // that keeps sleeping for 0 would hold the turn forever.
  const long long lastSequence = L.sequence;
  while (!L.timers.is_empty()) {
    const Timer& t = L.timers.find_min();
    if (t.sequence > lastSequence) break;
    if (t.wakeTime != 0.0 && t.wakeTime > now()) break;
    // Taken out first, since the waiter may add timers or run a nested turn over the same queue.
    Timer due = L.timers.take_min();
    Lwt::wakeup(due.promise);
  }

  // These lists date from before the timers fired, so perform must look each descriptor up again
  // and accept finding nothing.
  for (int fd : readyReaders) perform(L.readers, fd);
  for (int fd : readyWriters) perform(L.writers, fd);
}

}  // namespace detail

Lwt::Promise<void> sleep_for(double delay) {
  Loop& L = loop();
  ++L.sequence;
  Timer t{delay <= 0 ? 0.0 : Util::currentTime() + delay, L.sequence, Lwt::wait<void>()};
  Lwt::Promise<void> p = t.promise;
  L.timers.add(std::move(t));
  return p;
}

Lwt::Promise<size_t> async_read(int fd, std::span<char> buffer, size_t offset, size_t length) {
  checkRange(buffer.size(), offset, length, "async_read");
  char* data = buffer.data() + offset;
  ssize_t n = ::read(fd, data, length);
  if (n >= 0) return Lwt::return_(static_cast<size_t>(n));
  int e = errno;
  // An interrupted attempt is retried by the loop like one that would block.
  if (!wouldBlock(e) && e != EINTR) return Lwt::fail<size_t>(systemError(e, "read"));
  Action a{fd, Kind::Read, data, length, Lwt::wait<size_t>(), {}};
  Lwt::Promise<size_t> p = a.count;
  enqueue(loop().readers, std::move(a));
  return p;
}

Lwt::Promise<size_t> async_write(int fd, std::span<const char> buffer, size_t offset, size_t length) {
  checkRange(buffer.size(), offset, length, "async_write");
  const char* data = buffer.data() + offset;
  ssize_t n = ::write(fd, data, length);
  // A partial write counts as success, so the caller has to send the rest itself.
  if (n >= 0) return Lwt::return_(static_cast<size_t>(n));
  int e = errno;
  if (!wouldBlock(e) && e != EINTR) return Lwt::fail<size_t>(systemError(e, "write"));
  Action a{fd, Kind::Write, const_cast<char*>(data), length, Lwt::wait<size_t>(), {}};
  Lwt::Promise<size_t> p = a.count;
  enqueue(loop().writers, std::move(a));
  return p;
}

Lwt::Promise<void> wait_readable(int fd) {
  Action a{fd, Kind::WaitReadable, nullptr, 0, {}, Lwt::wait<void>()};
  Lwt::Promise<void> p = a.ready;
  enqueue(loop().readers, std::move(a));
  return p;
}

// ---------------------------------------------------------------- input streams

struct InputStream::State {
  int fd;
  std::vector<char> buffer;
  // Unread bytes are buffer[pos, end); equal values mean the next call must read.
  size_t pos = 0, end = 0;
};

InputStream::InputStream(int fd, size_t bufferSize) : s_(std::make_shared<State>()) {
  s_->fd = fd;
  // A zero-length read returns 0, which input_char would take for the end of the stream, hence at
  // least one byte.
  s_->buffer.resize(std::max<size_t>(bufferSize, 1));
}

int InputStream::fd() const { return s_->fd; }

char InputStream::input_char() const {
  State& s = *s_;
  while (s.pos == s.end) {
    ssize_t n = ::read(s.fd, s.buffer.data(), s.buffer.size());
    if (n > 0) {
      s.pos = 0;
      s.end = static_cast<size_t>(n);
    } else if (n == 0) {
      throw Util::EndOfFile();
    } else if (wouldBlock(errno)) {
      throw Util::BlockedIO();
    } else if (errno != EINTR) {
      Util::throwSystemError("read", "");
    }
  }
  return s.buffer[s.pos++];
}

Lwt::Promise<std::string> read_line_async(InputStream in) {
  std::string line;
  line.reserve(128);
  for (;;) {
    // C++ forbids co_await inside a catch handler, so the handlers only set flags and the waiting
    // happens after them.
    bool blocked = false, ended = false;
    try {
      char c = in.input_char();
      if (c == '\n') co_return line;
      if (line.size() == line.capacity()) line.reserve(2 * line.capacity());
      line.push_back(c);
    } catch (const Util::BlockedIO&) {
      blocked = true;
    } catch (const Util::EndOfFile&) {
      // "ab" followed by the end of the stream yields "ab"; the next call then finds nothing and
      // lets EndOfFile through to its promise.
      if (line.empty()) throw;
      ended = true;
    }
    if (ended) co_return line;
    if (blocked) {
      Lwt::Promise<void> readable = wait_readable(in.fd());
      co_await readable;
    }
  }
}

size_t pendingTimers() { return loop().timers.size(); }
size_t pendingReaders() { return loop().readers.size(); }
size_t pendingWriters() { return loop().writers.size(); }

Util::Restorer saveState() {
  // With a mark of 20, pending entries numbered 21 and up go and the older ones stay.
  return [mark = loop().sequence] {
    Loop& L = loop();
    auto registeredSince = [mark](const Action& a) { return a.sequence > mark; };
    std::erase_if(L.readers, registeredSince);
    std::erase_if(L.writers, registeredSince);
    Pqueue::Queue<Timer, TimerLess> kept;
    while (!L.timers.is_empty()) {
      Timer t = L.timers.take_min();
      if (t.sequence <= mark) kept.add(std::move(t));
    }
    L.timers = std::move(kept);
  };
}

}  // namespace Lwt_unix
