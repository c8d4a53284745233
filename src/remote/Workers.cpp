#include "remote/Workers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "remote/Lwt_unix.h"
#include "startup/Util.h"

namespace Workers {

namespace {

// Never destroyed: the threads wait on it until the process ends.
struct Pool {
  std::mutex m;
  std::condition_variable work;  // a task was queued
  std::condition_variable done;  // a task finished
  std::deque<std::shared_ptr<detail::Task>> queue;
  // The lanes with a task queued or running, each with the tasks waiting behind it.
  std::unordered_map<std::uintptr_t, std::deque<std::shared_ptr<detail::Task>>> lanes;
  int started = 0;
  int idle = 0;
  // The most threads the last task given may use (threads() then): what a worker goes by,
  // since the limit is read on the loop's thread only.
  int wanted = 0;
};

Pool* thePool = nullptr;
int theWakeFd = -1;

// A child process forked while workers exist has none of them: it starts its own as
// tasks come, with a lock, conditions and a wake-up descriptor of its own. A task that
// a worker was running at the fork would never end in the child, and the loop's
// results behind it would never be delivered there: the fork waits until every worker
// is idle, and holds the lock across it so that none starts meanwhile. Only the tests
// fork (commands are spawned, which runs no fork handler), and a task never waits for
// the loop, so the wait ends.
bool allIdle(const Pool& p) { return p.queue.empty() && p.lanes.empty() && p.idle == p.started; }
void beforeFork() {
  std::unique_lock lock(thePool->m);
  thePool->done.wait(lock, [] { return allIdle(*thePool); });
  lock.release();
}
void afterForkInParent() { thePool->m.unlock(); }
void afterForkInChild() {
  thePool = new Pool();
  // The descriptor is shared with the parent: the child's own takes its place under
  // the same number, which the loop waits on (a new descriptor may get a lower one).
  // It starts signalled: the tasks that ended before the fork woke the parent's loop,
  // and the child's must deliver them too. A child without one could never be woken.
  if (theWakeFd >= 0) {
    int fresh = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0 || ::dup3(fresh, theWakeFd, O_CLOEXEC) < 0) {
      static const char text[] = "Fatal error: a forked process could not make its own wake-up descriptor\n";
      (void)!::write(STDERR_FILENO, text, sizeof text - 1);
      ::_exit(127);
    }
    ::close(fresh);
  }
  // The parent's lock and conditions are left as they were, unused.
}

Pool& pool() {
  static bool made = [] {
    thePool = new Pool();
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    return true;
  }();
  (void)made;
  return *thePool;
}

std::function<int()>& limitSource() {
  static std::function<int()> source;
  return source;
}

// The task waiting behind a lane's task that just ended, or none (the lane is then free).
std::shared_ptr<detail::Task> nextInLane(Pool& p, std::uintptr_t lane) {
  std::lock_guard lock(p.m);
  auto it = p.lanes.find(lane);
  if (it == p.lanes.end()) return nullptr;
  if (it->second.empty()) {
    p.lanes.erase(it);
    return nullptr;
  }
  std::shared_ptr<detail::Task> t = std::move(it->second.front());
  it->second.pop_front();
  return t;
}

// One more thread while the queue outgrows the idle ones, up to the limit: counted
// here, under the pool's lock, and started by the caller once it let go of it.
bool countAThreadIfWanted(Pool& p) {
  if (p.started >= p.wanted || p.idle >= static_cast<int>(p.queue.size())) return false;
  ++p.started;
  return true;
}

void workLoop();

// A lane's next task, freed before its predecessor is over, queued ahead of the tasks
// given after it: results reach the loop in the order of giving, so the oldest task is
// the one the loop waits for. It was never counted when threads were started (it
// waited in its lane), so with none idle one more may start for it.
void handOn(Pool& p, std::shared_ptr<detail::Task> t) {
  bool startOne = false;
  {
    std::lock_guard lock(p.m);
    p.queue.push_front(std::move(t));
    startOne = countAThreadIfWanted(p);
  }
  if (startOne) std::thread(workLoop).detach();
  p.work.notify_one();
}

void workLoop() {
  Pool& p = pool();
  for (;;) {
    std::shared_ptr<detail::Task> t;
    {
      std::unique_lock lock(p.m);
      ++p.idle;
      // A fork may be waiting for the last worker to fall idle.
      p.done.notify_all();
      p.work.wait(lock, [&] { return !p.queue.empty(); });
      --p.idle;
      t = std::move(p.queue.front());
      p.queue.pop_front();
    }
    while (t) {
      std::uintptr_t lane = t->lane;
      // Not taken by a waiting caller meanwhile, nor cancelled.
      if (detail::claim(*t)) {
        t->execute();
        if (lane && t->hasOutside()) {
          // The rest does not need the lane: its next task goes to whichever worker is free.
          if (std::shared_ptr<detail::Task> next = nextInLane(p, lane)) handOn(p, std::move(next));
          lane = 0;
        }
        t->executeOutside();
        // Whoever waits for the task owns it until it is done, and destroys it (with
        // its result and whatever its function captured) on its own thread: this one
        // lets go first.
        detail::Task* running = t.get();
        t.reset();
        detail::finish(*running);
      }
      t = lane ? nextInLane(p, lane) : nullptr;
    }
  }
}

// ---------------------------------------------------------------- the loop's side

// Tasks whose results go back to the loop, in the order they were given. Loop only.
struct Delivery {
  std::shared_ptr<detail::Task> task;
  std::function<void()> deliver;
};
struct LoopSide {
  std::deque<Delivery> pending;
  bool armed = false;
};
LoopSide& loopSide() {
  static LoopSide* s = new LoopSide();
  return *s;
}

// Written by whoever finishes a task the loop waits for; the loop polls it. Made by
// the loop's thread when it first waits for a task, before any such task is queued.
int wakeFd() {
  if (theWakeFd < 0) {
    theWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (theWakeFd < 0) Util::throwSystemError("eventfd", "");
  }
  return theWakeFd;
}

std::atomic<int> loopWaits{0};

void signalLoop() {
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken anyway.
  while (::write(wakeFd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void arm();

void drain() {
  LoopSide& s = loopSide();
  s.armed = false;
  std::uint64_t count;
  while (::read(wakeFd(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  while (!s.pending.empty() && s.pending.front().task->state.load(std::memory_order_acquire) == detail::Done) {
    Delivery d = std::move(s.pending.front());
    s.pending.pop_front();
    loopWaits.fetch_sub(1, std::memory_order_relaxed);
    d.deliver();
  }
  arm();
}

void arm() {
  LoopSide& s = loopSide();
  if (s.armed || s.pending.empty()) return;
  s.armed = true;
  Lwt::Promise<void> readable = Lwt_unix::wait_readable(wakeFd());
  Lwt::detach(Lwt::bind(readable, [] {
    drain();
    return Lwt::return_();
  }));
}

}  // namespace

int processors() {
  // Asked once: the scan asks for every directory, and the mask is inherited by children.
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return n;
}

std::function<int()> setLimitSource(std::function<int()> source) {
  return std::exchange(limitSource(), std::move(source));
}

int threads() {
  // One worker per processor: the loop's thread spends much of a run waiting for the
  // workers, and on two processors a single worker left that time unused. One
  // processor alone gains nothing from a hand-over.
  int n = processors() > 1 ? processors() : 0;
  if (const auto& source = limitSource()) n = std::min(n, source() - 1);
  return std::max(0, n);
}

namespace detail {

void finish(Task& t) {
  Pool& p = pool();
  {
    // Under the lock, so that a waiter between its check and its wait cannot miss it.
    std::lock_guard lock(p.m);
    t.state.store(Done, std::memory_order_release);
  }
  p.done.notify_all();
  if (loopWaits.load(std::memory_order_relaxed) > 0) signalLoop();
}

void waitDone(Task& t) {
  Pool& p = pool();
  std::unique_lock lock(p.m);
  p.done.wait(lock, [&] { return t.state.load(std::memory_order_acquire) == Done; });
}

bool enqueue(std::shared_ptr<Task> t) {
  int wanted = threads();
  if (wanted == 0) return false;
  Pool& p = pool();
  bool startOne = false;
  {
    std::lock_guard lock(p.m);
    p.wanted = wanted;
    if (t->lane) {
      auto [lane, free] = p.lanes.try_emplace(t->lane);
      if (!free) {
        lane->second.push_back(std::move(t));
        return true;
      }
    }
    p.queue.push_back(std::move(t));
    startOne = countAThreadIfWanted(p);
  }
  if (startOne) std::thread(workLoop).detach();
  p.work.notify_one();
  return true;
}

void track(std::shared_ptr<Task> t, std::function<void()> deliver) {
  loopWaits.fetch_add(1, std::memory_order_relaxed);
  loopSide().pending.push_back({std::move(t), std::move(deliver)});
  arm();
}

}  // namespace detail

}  // namespace Workers
