// Lwt_util: combinators over lists of promises and the weighted admission gate.
//
// Contract:
// - iter_all / map_all / map_all_with_hook call f on every element at once, first to
//   last (an exception thrown by f itself reaches the caller), then wait for the
//   results in list order; the first failure in list order is the result's failure.
//   map_all's results are in input order. The waiting is a scan without recursion,
//   so lists of any length are safe.
// - map_all_with_hook calls the hook on the first element before anything else and
//   on element k+1 once results 0..k have arrived, just before waiting for k+1.
// - A Throttle is a shared handle. run_throttled admits a task when in_use < limit
//   (whatever its weight), otherwise queues it; each release admits the oldest queued
//   task, one per release, unless the limit was lowered below in_use.
//   set_throttle_limit wakes nobody.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "remote/Lwt.h"

namespace Lwt_util {

namespace detail {

// Waits for ps in list order. hook(k) runs just before element k (k >= 1) is waited
// for. Values are collected when T is not void.
template <class T, class Hook>
class InOrder : public std::enable_shared_from_this<InOrder<T, Hook>> {
 public:
  using Result = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

  InOrder(std::vector<Lwt::Promise<T>> ps, Hook hook) : ps_(std::move(ps)), hook_(std::move(hook)) {
    if constexpr (!std::is_void_v<T>) values_.reserve(ps_.size());
  }

  Lwt::Promise<Result> start() {
    // Registered from the last element to the first, as a chain of binds built from
    // the end of the list would.
    for (size_t i = ps_.size(); i-- > 0;)
      if (ps_[i].isSleeping())
        Lwt::onFinish(ps_[i], [self = this->shared_from_this(), i] { self->arrived(i); });
    scanning_ = true;
    bool done = scan();
    scanning_ = false;
    if (done) return finished();
    result_ = Lwt::wait<Result>();
    return result_;
  }

 private:
  // Advances over finished elements; true when the outcome is known.
  bool scan() {
    while (next_ < ps_.size()) {
      Lwt::Promise<T>& p = ps_[next_];
      if (p.isSleeping()) return false;
      if (p.isFailed()) {
        error_ = p.error();
        ps_.clear();
        return true;
      }
      if constexpr (!std::is_void_v<T>) values_.push_back(p.take());
      p = Lwt::Promise<T>();
      if (++next_ < ps_.size()) hook_(next_);
    }
    return true;
  }

  Lwt::Promise<Result> finished() {
    if (error_) return Lwt::fail<Result>(error_);
    if constexpr (std::is_void_v<T>)
      return Lwt::return_();
    else
      return Lwt::return_(std::move(values_));
  }

  void arrived(size_t i) {
    // A hook that resolves an element re-enters here; the running scan sees it.
    if (scanning_ || i != next_ || !result_.valid() || !result_.isSleeping()) return;
    bool done;
    scanning_ = true;
    try {
      done = scan();
    } catch (...) {  // the hook failed after a suspension
      scanning_ = false;
      Lwt::wakeup_exn(result_, std::current_exception());
      return;
    }
    scanning_ = false;
    if (!done) return;
    if (error_)
      Lwt::wakeup_exn(result_, error_);
    else if constexpr (std::is_void_v<T>)
      Lwt::wakeup(result_);
    else
      Lwt::wakeup(result_, std::move(values_));
  }

  std::vector<Lwt::Promise<T>> ps_;
  Hook hook_;
  size_t next_ = 0;
  bool scanning_ = false;
  std::exception_ptr error_;
  std::conditional_t<std::is_void_v<T>, char, std::vector<T>> values_{};
  Lwt::Promise<Result> result_;
};

template <class T, class Hook>
auto inOrder(std::vector<Lwt::Promise<T>> ps, Hook hook) {
  return std::make_shared<InOrder<T, Hook>>(std::move(ps), std::move(hook))->start();
}

struct NoHook {
  void operator()(size_t) const noexcept {}
};

template <class F, class E>
using ElementPromise = std::decay_t<std::invoke_result_t<F&, const E&>>;

template <class F, class List>
auto startAll(F& f, const List& l) {
  using P = ElementPromise<F, typename List::value_type>;
  static_assert(Lwt::isPromise<P>, "the element function returns a promise");
  std::vector<P> ps;
  ps.reserve(l.size());
  for (const auto& x : l) ps.push_back(f(x));
  return ps;
}

}  // namespace detail

template <class F, class List>
Lwt::Promise<void> iter_all(F f, const List& l) {
  auto ps = detail::startAll(f, l);
  static_assert(std::is_same_v<typename decltype(ps)::value_type, Lwt::Promise<void>>,
                "iter_all needs a function returning a unit promise");
  return detail::inOrder(std::move(ps), detail::NoHook{});
}

inline Lwt::Promise<void> join_all(std::vector<Lwt::Promise<void>> l) {
  return detail::inOrder(std::move(l), detail::NoHook{});
}

template <class F, class List>
auto map_all(F f, const List& l) {
  auto ps = detail::startAll(f, l);
  return detail::inOrder(std::move(ps), detail::NoHook{});
}

template <class F, class W, class List>
auto map_all_with_hook(F f, W w, const List& l) {
  if (!l.empty()) w(*l.begin());
  auto ps = detail::startAll(f, l);
  std::vector<typename List::value_type> elems(l.begin(), l.end());
  return detail::inOrder(std::move(ps),
                         [w = std::move(w), elems = std::move(elems)](size_t k) mutable { w(elems[k]); });
}

// ---------------------------------------------------------------- throttles

class Throttle;

namespace detail {

// A task waiting for admission. start() runs its thunk; when that finishes at once,
// the admitting release goes on with the task's own release and passes the result
// on afterwards (passOn), newest first, exactly as nested releases would, but
// without one stack frame per admitted task.
// From the promises' block pool: a throttled step of each file copied waits in one.
struct QueuedTask : Lwt::detail::Pooled {
  virtual ~QueuedTask() = default;
  virtual bool start(const Throttle& t, int weight) = 0;  // true: finished at once
  virtual void passOn() = 0;
};

}  // namespace detail

class Throttle {
 public:
  int limit() const { return s_->limit; }
  int in_use() const { return s_->in_use; }
  size_t queued() const { return s_->queue.size(); }

  // Mechanics of run_throttled.
  bool full() const { return s_->in_use >= s_->limit; }
  void admit(int weight) const { s_->in_use += weight; }
  void enqueue(std::unique_ptr<detail::QueuedTask> task, int weight) const {
    s_->queue.emplace_back(std::move(task), weight);
  }
  // Ends a task of the given weight: nobody is admitted while in_use is above the
  // limit (it was lowered) or nobody waits; otherwise the oldest waiting task.
  void release(int weight) const;

 private:
  friend Throttle make_throttle(int limit);
  friend void set_throttle_limit(const Throttle& t, int limit);
  struct State {
    int limit;
    int in_use = 0;
    std::deque<std::pair<std::unique_ptr<detail::QueuedTask>, int>> queue;
  };
  std::shared_ptr<State> s_;
};

Throttle make_throttle(int limit);
void set_throttle_limit(const Throttle& t, int limit);

namespace detail {

// Runs an admitted thunk; its weight goes back when its promise has finished, before
// anybody waiting on the task hears of it.
template <class R, class F>
R runAdmitted(const Throttle& t, int weight, F& thunk) {
  using T = typename R::value_type;
  R p = Lwt::apply(thunk);
  if (p.isFinished()) {
    t.release(weight);
    return p;
  }
  R r = Lwt::wait<T>();
  Lwt::detail::addWaiter(Lwt::detail::Access::cell(p), [t, weight, r](Lwt::detail::CellBase& done) {
    t.release(weight);
    Lwt::detail::connect(r, Lwt::detail::Access::of<T>(done));
  });
  return r;
}

template <class R, class F>
struct QueuedTaskOf final : QueuedTask {
  using T = typename R::value_type;
  F thunk;
  R result = Lwt::wait<T>();
  R finished;
  explicit QueuedTaskOf(F f) : thunk(std::move(f)) {}

  bool start(const Throttle& t, int weight) override {
    R p = Lwt::apply(thunk);
    if (p.isFinished()) {
      finished = std::move(p);
      return true;
    }
    Lwt::detail::addWaiter(Lwt::detail::Access::cell(p), [t, weight, r = result](Lwt::detail::CellBase& done) {
      t.release(weight);
      Lwt::detail::connect(r, Lwt::detail::Access::of<T>(done));
    });
    return false;
  }
  void passOn() override { Lwt::detail::connect(result, finished); }
};

}  // namespace detail

template <class F>
auto run_throttled(Throttle t, int weight, F thunk) -> std::decay_t<std::invoke_result_t<F&>> {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  static_assert(Lwt::isPromise<R>, "run_throttled needs a thunk returning a promise");
  if (t.full()) {
    auto task = std::make_unique<detail::QueuedTaskOf<R, F>>(std::move(thunk));
    R r = task->result;
    t.enqueue(std::move(task), weight);
    return r;
  }
  t.admit(weight);
  return detail::runAdmitted<R>(t, weight, thunk);
}

}  // namespace Lwt_util
