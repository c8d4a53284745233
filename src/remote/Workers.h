// Workers: a small pool of threads for pure blocking work (reading and digesting files,
// copying file data), so that the event loop's thread goes on meanwhile. The loop, its
// ordering rules and all shared state stay on the loop's thread.
//
// Contract:
// - A task given to the pool touches nothing shared: no preference, promise, archive,
//   table or message; only the values it captured (plain data: texts, numbers, open
//   descriptors it was lent) and the system calls it makes. Its result is plain data.
//   The caller keeps whatever the task borrows alive until the task is over.
// - run(f) returns a promise resolved on the loop's thread with f's result, or failed
//   with f's exception. Promises are resolved in the order their tasks were given,
//   whatever order the workers finish in, and never before the loop's next turn: the
//   loop sees the same sequence of events as when every task runs on its own thread.
// - start(f) is for code on the loop's thread that waits for the result itself (the
//   scan hashes files ahead of the entry it examines): the task is queued at once, and
//   get() gives its result, running the task on the calling thread when no worker has
//   taken it yet and waiting otherwise. A Job destroyed before get() is cancelled when
//   no worker took it and waited for otherwise, so what the task borrowed may go away
//   with the Job.
// - threads() is the number of worker threads: as many as the processors this process
//   may run on (none on one processor), and one fewer than the limit (the `maxthreads`
//   preference, through setLimitSource: the loop's thread counts in it). With none, run(f) calls f at
//   once and delivers its result at the next turn as above; start(f) leaves the task to
//   get(). That is the sequential run, and its results equal those of a parallel one.
// - worthHandingOver is the least file data worth a task: below it, the two thread
//   wake-ups of a hand-over and back cost about as much as reading and digesting it.
// - run(lane, f) is run(f) for a task that had better not run beside another of the same
//   lane (any nonzero key the caller picks): it waits until the lane's task before it is
//   over, and then runs on the thread that ran that one. Files created in one directory
//   take that directory's lock in the kernel, and workers that wait for it there spin
//   on processors the others could use. Only the overlap changes: results and their
//   order are those of run(f).
// - run(lane, f, after) is run(lane, f) whose task goes on with `after` once it has left
//   its lane: the lane's next task may start meanwhile, on another worker. The promise
//   is resolved when both are over, with f's result; `after` runs only when f returned,
//   and an exception of either fails the promise. Work that gains nothing from the
//   lane's order (digesting what f wrote) then does not hold the lane's next task back.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "remote/Lwt.h"

namespace Workers {

// The processors this process may run on (its affinity mask).
int processors();
// The limit on worker threads is read from `source` whenever a task is given; gives
// the source it replaces.
std::function<int()> setLimitSource(std::function<int()> source);
// Worker threads tasks given now may use (0: none, everything runs on the caller).
int threads();

inline constexpr long long worthHandingOver = 16 * 1024;

namespace detail {

enum : int { Queued, Running, Done };

struct Task {
  virtual ~Task() = default;
  virtual void execute() noexcept = 0;
  // The part that runs after the task has left its lane; nothing for most tasks.
  virtual bool hasOutside() const noexcept { return false; }
  virtual void executeOutside() noexcept {}
  std::atomic<int> state{Queued};
  std::uintptr_t lane = 0;  // 0: none
};

// Both parts, on a thread that holds no lane for it (no worker, or a waiting caller).
inline void executeWhole(Task& t) {
  t.execute();
  t.executeOutside();
}

// Queued -> Running for the one thread that runs the task.
inline bool claim(Task& t) {
  int expected = Queued;
  return t.state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel);
}
// Marks the task done and wakes whoever waits for it.
void finish(Task& t);
// Blocks until the task is done.
void waitDone(Task& t);
// Hands the task to the workers; false when there are none (the caller runs it).
bool enqueue(std::shared_ptr<Task> t);
// Loop side: `deliver` runs on the loop's thread once t and every task tracked before
// it are done.
void track(std::shared_ptr<Task> t, std::function<void()> deliver);

template <class R>
struct TypedTask final : Task {
  using Value = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  explicit TypedTask(std::function<R()> f, std::function<void()> outside = nullptr)
      : f(std::move(f)), outside(std::move(outside)) {}
  bool hasOutside() const noexcept override { return outside != nullptr; }
  void executeOutside() noexcept override {
    if (!outside || error) return;
    try {
      outside();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void execute() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value = true;
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Moves the result out, so that what is left for whichever thread lets go of the
  // task last holds nothing the taker still uses.
  R take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    if constexpr (!std::is_void_v<R>) {
      R r = std::move(*value);
      value.reset();
      return r;
    }
  }
  std::function<R()> f;
  std::function<void()> outside;
  Value value{};
  std::exception_ptr error;
};

}  // namespace detail

template <class F>
auto run(std::uintptr_t lane, F f, std::function<void()> after = nullptr)
    -> Lwt::Promise<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<detail::TypedTask<R>>(std::function<R()>(std::move(f)), std::move(after));
  task->lane = lane;
  Lwt::Promise<R> result = Lwt::wait<R>();
  detail::track(task, [task, result] {
    if (task->error)
      Lwt::wakeup_exn(result, std::exchange(task->error, nullptr));
    else if constexpr (std::is_void_v<R>)
      Lwt::wakeup(result);
    else
      Lwt::wakeup(result, task->take());
  });
  if (!detail::enqueue(task) && detail::claim(*task)) {
    detail::executeWhole(*task);
    detail::finish(*task);
  }
  return result;
}

template <class F>
auto run(F f) -> Lwt::Promise<std::invoke_result_t<F&>> {
  return run(0, std::move(f));
}

template <class R>
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<detail::TypedTask<R>> t) : t_(std::move(t)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      settle();
      t_ = std::move(other.t_);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { settle(); }

  bool valid() const { return t_ != nullptr; }
  // The result (or the task's exception); once.
  R get() {
    std::shared_ptr<detail::TypedTask<R>> t = std::move(t_);
    if (detail::claim(*t)) {
      detail::executeWhole(*t);
      detail::finish(*t);
    } else {
      detail::waitDone(*t);
    }
    return t->take();
  }

 private:
  void settle() noexcept {
    if (!t_) return;
    // Cancelled when nobody took it: the task never runs.
    if (detail::claim(*t_))
      detail::finish(*t_);
    else
      detail::waitDone(*t_);
    t_.reset();
  }
  std::shared_ptr<detail::TypedTask<R>> t_;
};

template <class F>
auto start(F f) -> Job<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<detail::TypedTask<R>>(std::function<R()>(std::move(f)));
  detail::enqueue(task);
  return Job<R>(std::move(task));
}

}  // namespace Workers
