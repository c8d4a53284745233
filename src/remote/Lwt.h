// Lwt: promises, the one mechanism of concurrency on the program's single thread.
//
// Contract:
// - A Promise<T> is a cheap handle (one non-atomic reference count) to a cell that is
//   Sleeping, Resolved (holds a T) or Failed (holds a std::exception_ptr). It leaves
//   Sleeping exactly once; there is no cancellation. Promise<void> is the unit promise.
// - Continuations run only when a promise is resolved, inside wakeup/wakeup_exn or the
//   link step, newest registered waiter first. bind on a finished promise runs its
//   continuation at once (its exceptions reach the caller); after a suspension the
//   continuation runs through apply, so its exceptions fail the returned promise.
// - Resolving a finished promise throws std::invalid_argument("wakeup"/"wakeup_exn");
//   linking into a finished one std::invalid_argument("connect").
// - A function whose return type is Promise<T> may be a coroutine: it runs at once up
//   to its first suspension, `co_await p` resumes synchronously when p is finished
//   and otherwise waits as a newest-first waiter of p, and its exceptions fail its
//   promise. Take coroutine parameters by value: references dangle once it suspends.
// - The one rule for co_await: await a named promise, never the promise an expression
//   makes on the spot:
//       Lwt::Promise<T> p = f(x);
//       T v = co_await p;
//   (g++ 12 destroys some temporaries of a co_await expression twice, so a coroutine
//   here never holds one across a suspension; awaiting a temporary does not compile.)
//   Awaiting hands the value over: it is moved out when p is its only handle, so a
//   promise is awaited once.
// - The one way to fail: a function that returns a promise reports every failure
//   through that promise and never throws. Bodies that may throw run in a coroutine,
//   under apply (a promise-returning body) or under wrap (a plain body).
// - Avoid long recursive bind loops (each iteration adds a link level unwound
//   recursively); write such loops as coroutines.
#pragma once

#include <cassert>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Lwt {

enum class State { Sleeping, Resolved, Failed };

template <class T>
class Promise;

namespace detail {

// Blocks for the cells, waiters and coroutine frames of promises, which the loop makes
// and drops several times per file: a freed block waits on a list of its thread, one
// list per size class (16 bytes apart, up to poolLargest), for the next request of its
// class, instead of going back through malloc. Bounded: past a list's limit, and for
// larger requests, blocks come from and go back to the system allocator; a thread's
// lists are freed when the thread ends or by releasePool. A block may be freed on
// another thread than the one that took it (it then joins that thread's lists).
inline constexpr std::size_t poolGranule = 16;
inline constexpr std::size_t poolLargest = 512;
inline constexpr std::size_t poolBytesPerClass = 512 * 1024;
void* poolAllocate(std::size_t n);
void poolDeallocate(void* p, std::size_t n) noexcept;
// The blocks this thread's lists hold (for tests and the end of a run).
std::size_t pooledBytes() noexcept;
void releasePool() noexcept;

struct Pooled {
  static void* operator new(std::size_t n) { return poolAllocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { poolDeallocate(p, n); }
};

struct CellBase;

// One node of a waiter list; the list is singly linked with the newest node first.
struct Waiter : Pooled {
  Waiter* next = nullptr;
  virtual void run(CellBase& source) = 0;
  virtual ~Waiter() = default;
};

template <class F>
struct WaiterOf final : Waiter {
  F f;
  explicit WaiterOf(F&& fn) : f(std::move(fn)) {}
  void run(CellBase& source) override { f(source); }
};

void freeWaiters(Waiter* w) noexcept;

struct CellBase : Pooled {
  unsigned refs = 0;
  State state = State::Sleeping;
  Waiter* waiters = nullptr;
  std::exception_ptr error;

  CellBase() = default;
  CellBase(const CellBase&) = delete;
  CellBase& operator=(const CellBase&) = delete;
  ~CellBase() { freeWaiters(waiters); }
};

template <class T>
struct Cell : CellBase {
  union {
    T value;
  };
  Cell() {}
  ~Cell() {
    if (state == State::Resolved) value.~T();
  }
};

template <>
struct Cell<void> : CellBase {};

// Calls the waiters of a cell that just left Sleeping, newest first; the list is
// detached first, so a waiter added during the pass is not on it (registration on
// a finished cell runs the continuation directly). If a waiter throws, the
// remaining ones are dropped and the exception propagates to the resolver.
void runWaiters(CellBase& cell);

template <class F>
void addWaiter(CellBase& cell, F&& f) {
  Waiter* w = new WaiterOf<std::decay_t<F>>(std::forward<F>(f));
  w->next = cell.waiters;
  cell.waiters = w;
}

// An exception raised by the waiters of a coroutine's promise when the coroutine
// finishes; the coroutine's final step cannot throw, so the resumer re-raises it.
extern std::exception_ptr pendingRaise;
void raisePending();

template <class T>
struct IsPromise : std::false_type {};
template <class T>
struct IsPromise<Promise<T>> : std::true_type {};

struct Access;

}  // namespace detail

template <class T>
inline constexpr bool isPromise = detail::IsPromise<std::decay_t<T>>::value;

template <class T>
class [[nodiscard]] Promise {
  static_assert(!std::is_reference_v<T>, "a promise holds a value, not a reference");

 public:
  using value_type = T;
  struct promise_type;  // coroutine support, below

  // An empty handle: only assignment, destruction and valid() are allowed on it.
  Promise() noexcept = default;
  Promise(const Promise& o) noexcept : c_(o.c_) {
    if (c_) ++c_->refs;
  }
  Promise(Promise&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Promise& operator=(Promise o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Promise() { release(); }

  bool valid() const noexcept { return c_ != nullptr; }
  State state() const noexcept { return c_->state; }
  bool isSleeping() const noexcept { return c_->state == State::Sleeping; }
  bool isResolved() const noexcept { return c_->state == State::Resolved; }
  bool isFailed() const noexcept { return c_->state == State::Failed; }
  bool isFinished() const noexcept { return c_->state != State::Sleeping; }

  // The value of a resolved promise.
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U& value() const {
    assert(isResolved());
    return c_->value;
  }
  // The exception of a failed promise.
  const std::exception_ptr& error() const {
    assert(isFailed());
    return c_->error;
  }
  // The value of a resolved promise, moved out when this handle is its only owner
  // (nobody else can observe it), copied otherwise; a failed promise rethrows.
  T take() {
    if (c_->state == State::Failed) std::rethrow_exception(c_->error);
    assert(isResolved());
    if constexpr (!std::is_void_v<T>) {
      if (c_->refs == 1) return std::move(c_->value);
      return c_->value;
    }
  }

  // Same cell.
  friend bool operator==(const Promise& a, const Promise& b) noexcept { return a.c_ == b.c_; }

 private:
  friend struct detail::Access;
  explicit Promise(detail::Cell<T>* c) noexcept : c_(c) { ++c_->refs; }
  void release() noexcept {
    if (c_ && --c_->refs == 0) destroy(c_);
    c_ = nullptr;
  }
  // Out of line so that the compiler does not take the freeing for a possible use
  // after free in callers that hold several handles to one cell.
  [[gnu::noinline]] static void destroy(detail::Cell<T>* c) noexcept { delete c; }
  detail::Cell<T>* c_ = nullptr;
};

namespace detail {

struct Access {
  template <class T>
  static Cell<T>& cell(const Promise<T>& p) noexcept {
    return *p.c_;
  }
  template <class T>
  static Promise<T> make() {
    return Promise<T>(new Cell<T>());
  }
  template <class T>
  static Promise<T> of(CellBase& c) noexcept {
    return Promise<T>(static_cast<Cell<T>*>(&c));
  }
};

template <class T, class F>
struct ContinuationResult {
  using type = std::invoke_result_t<F&, const T&>;
};
template <class F>
struct ContinuationResult<void, F> {
  using type = std::invoke_result_t<F&>;
};
template <class T, class F>
using ContinuationResultT = std::decay_t<typename ContinuationResult<T, F>::type>;

// Calls f with the value of a resolved cell (nothing for a unit promise).
template <class T, class F>
auto callWith(F& f, Cell<T>& c) {
  if constexpr (std::is_void_v<T>)
    return f();
  else
    return f(static_cast<const T&>(c.value));
}

// Gives a sleeping cell the final state of a finished one (moved when the source
// has no other owner) without running waiters.
template <class T>
void copyState(Cell<T>& to, Cell<T>& from) {
  if (from.state == State::Failed) {
    to.error = from.error;
  } else if constexpr (!std::is_void_v<T>) {
    if (from.refs == 1)
      ::new (&to.value) T(std::move(from.value));
    else
      ::new (&to.value) T(from.value);
  }
  to.state = from.state;
}

}  // namespace detail

// ---------------------------------------------------------------- core operations

template <class T>
Promise<std::decay_t<T>> return_(T&& v) {
  using U = std::decay_t<T>;
  Promise<U> p = detail::Access::make<U>();
  auto& c = detail::Access::cell(p);
  ::new (&c.value) U(std::forward<T>(v));
  c.state = State::Resolved;
  return p;
}

inline Promise<void> return_() {
  Promise<void> p = detail::Access::make<void>();
  detail::Access::cell(p).state = State::Resolved;
  return p;
}

template <class T = void>
Promise<T> fail(std::exception_ptr e) {
  assert(e);
  Promise<T> p = detail::Access::make<T>();
  auto& c = detail::Access::cell(p);
  c.error = std::move(e);
  c.state = State::Failed;
  return p;
}

template <class T = void, class E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
Promise<T> fail(E&& e) {
  return fail<T>(std::make_exception_ptr(std::forward<E>(e)));
}

template <class T = void>
Promise<T> wait() {
  return detail::Access::make<T>();
}

template <class T, class V>
  requires(!std::is_void_v<T>)
void wakeup(const Promise<T>& p, V&& v) {
  Promise<T> keep = p;  // a waiter may drop the resolver's own handle
  auto& c = detail::Access::cell(keep);
  if (c.state != State::Sleeping) throw std::invalid_argument("wakeup");
  ::new (&c.value) T(std::forward<V>(v));
  c.state = State::Resolved;
  detail::runWaiters(c);
}

inline void wakeup(const Promise<void>& p) {
  Promise<void> keep = p;
  auto& c = detail::Access::cell(keep);
  if (c.state != State::Sleeping) throw std::invalid_argument("wakeup");
  c.state = State::Resolved;
  detail::runWaiters(c);
}

template <class T>
void wakeup_exn(const Promise<T>& p, std::exception_ptr e) {
  assert(e);
  Promise<T> keep = p;
  auto& c = detail::Access::cell(keep);
  if (c.state != State::Sleeping) throw std::invalid_argument("wakeup_exn");
  c.error = std::move(e);
  c.state = State::Failed;
  detail::runWaiters(c);
}

// Runs f() when p leaves Sleeping (at once when it already has); f sees p finished.
// The building block of the combinators; f is called directly, not through apply.
template <class T, class F>
void onFinish(const Promise<T>& p, F f) {
  auto& c = detail::Access::cell(p);
  if (c.state != State::Sleeping) {
    f();
    return;
  }
  detail::addWaiter(c, [f = std::move(f)](detail::CellBase&) mutable { f(); });
}

// f(args...) as a promise; a synchronous exception becomes a failed promise.
template <class F, class... A>
auto apply(F&& f, A&&... args) -> std::decay_t<std::invoke_result_t<F, A...>> {
  using R = std::decay_t<std::invoke_result_t<F, A...>>;
  static_assert(isPromise<R>, "apply needs a function returning a promise");
  try {
    return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
  } catch (...) {
    return fail<typename R::value_type>(std::current_exception());
  }
}

// The result of a plain body as a finished promise: its value, or its exception as
// the failure.
template <class F>
auto wrap(F&& f) -> Promise<std::decay_t<std::invoke_result_t<F&>>> {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  static_assert(!isPromise<T>, "wrap is for bodies that return a plain value; use apply");
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return return_();
    } else {
      return return_(f());
    }
  } catch (...) {
    return fail<T>(std::current_exception());
  }
}

namespace detail {

// The link step: r (sleeping) takes q's final state once q has one.
template <class T>
void connect(const Promise<T>& r, const Promise<T>& q) {
  auto& rc = Access::cell(r);
  if (rc.state != State::Sleeping) throw std::invalid_argument("connect");
  auto& qc = Access::cell(q);
  if (qc.state != State::Sleeping) {
    Promise<T> keep = r;
    copyState(rc, qc);
    runWaiters(rc);
  } else {
    addWaiter(qc, [r](CellBase& finished) { connect(r, Access::of<T>(finished)); });
  }
}

}  // namespace detail

// Sequencing: f receives the value of p (nothing for a unit promise) and returns the
// next promise.
template <class T, class F>
auto bind(const Promise<T>& p, F f) -> detail::ContinuationResultT<T, F> {
  using R = detail::ContinuationResultT<T, F>;
  static_assert(isPromise<R>, "a bind continuation returns a promise");
  using U = typename R::value_type;
  auto& c = detail::Access::cell(p);
  switch (c.state) {
    case State::Resolved:
      return detail::callWith<T>(f, c);
    case State::Failed:
      return fail<U>(c.error);
    case State::Sleeping:
      break;
  }
  R r = wait<U>();
  detail::addWaiter(c, [f = std::move(f), r](detail::CellBase& src) mutable {
    auto& sc = static_cast<detail::Cell<T>&>(src);
    R q = sc.state == State::Failed ? fail<U>(sc.error)
                                    : apply([&] { return detail::callWith<T>(f, sc); });
    detail::connect(r, q);
  });
  return r;
}

// Failure handling: t() through apply; h receives the exception of a failure.
template <class F, class H>
auto catch_(F t, H h) -> std::decay_t<std::invoke_result_t<F&>> {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  static_assert(isPromise<R>, "catch_ needs a thunk returning a promise");
  R p = apply(t);
  auto& c = detail::Access::cell(p);
  switch (c.state) {
    case State::Resolved:
      return p;
    case State::Failed:
      return h(c.error);
    case State::Sleeping:
      break;
  }
  R r = wait<typename R::value_type>();
  detail::addWaiter(c, [h = std::move(h), r](detail::CellBase& src) mutable {
    R finished = detail::Access::of<typename R::value_type>(src);
    R q = finished.isResolved() ? finished : apply([&] { return h(finished.error()); });
    detail::connect(r, q);
  });
  return r;
}

// Success continuation f and failure handler h at once.
template <class F, class G, class H>
auto bind_or_handle(F t, G f, H h) {
  using P = std::decay_t<std::invoke_result_t<F&>>;
  static_assert(isPromise<P>, "bind_or_handle needs a thunk returning a promise");
  using T = typename P::value_type;
  using R = detail::ContinuationResultT<T, G>;
  using U = typename R::value_type;
  P p = apply(t);
  auto& c = detail::Access::cell(p);
  switch (c.state) {
    case State::Resolved:
      return R(detail::callWith<T>(f, c));
    case State::Failed:
      return R(apply([&] { return h(c.error); }));
    case State::Sleeping:
      break;
  }
  R r = wait<U>();
  detail::addWaiter(c, [f = std::move(f), h = std::move(h), r](detail::CellBase& src) mutable {
    auto& sc = static_cast<detail::Cell<T>&>(src);
    R q = sc.state == State::Failed ? R(apply([&] { return h(sc.error); }))
                                    : R(apply([&] { return detail::callWith<T>(f, sc); }));
    detail::connect(r, q);
  });
  return r;
}

// Runs p for its effects only; its failure is raised now, or later inside whatever
// resolves p.
template <class T>
void detach(const Promise<T>& p) {
  auto& c = detail::Access::cell(p);
  switch (c.state) {
    case State::Resolved:
      return;
    case State::Failed:
      std::rethrow_exception(c.error);
    case State::Sleeping:
      detail::addWaiter(c, [](detail::CellBase& src) {
        if (src.state == State::Failed) std::rethrow_exception(src.error);
      });
  }
}

// ---------------------------------------------------------------- coroutines

namespace detail {

template <class T>
struct CoResult {
  Promise<T> result = wait<T>();
  std::exception_ptr error;
  bool stored = false;  // return_value has put the value into the sleeping cell
};

template <class T>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class H>
  void await_suspend(H h) noexcept {
    // The frame goes first, so that the coroutine's locals are gone before anything
    // that waits on its promise runs.
    auto& pr = h.promise();
    Promise<T> r = std::move(pr.result);
    std::exception_ptr e = std::move(pr.error);
    [[maybe_unused]] bool stored = pr.stored;
    auto& rc = Access::cell(r);
    h.destroy();
    try {
      if (e) {
        if constexpr (!std::is_void_v<T>)
          if (stored) rc.value.~T();
        rc.error = std::move(e);
        rc.state = State::Failed;
      } else {
        rc.state = State::Resolved;  // the value was stored by return_value
      }
      runWaiters(rc);
    } catch (...) {
      pendingRaise = std::current_exception();
    }
  }
  void await_resume() const noexcept {}
};


// Holds the awaited promise by reference: it is a named variable of the coroutine,
// alive across the suspension.
template <class T>
struct PromiseAwaiter {
  Promise<T>& p;
  bool await_ready() const noexcept { return p.isFinished(); }
  void await_suspend(std::coroutine_handle<> h) {
    addWaiter(Access::cell(p), [h](CellBase&) {
      h.resume();
      raisePending();
    });
  }
  T await_resume() { return p.take(); }
};

template <class T>
struct CoPromiseBase : CoResult<T>, Pooled {
  Promise<T> get_return_object() { return this->result; }
  std::suspend_never initial_suspend() const noexcept { return {}; }
  FinalAwaiter<T> final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { this->error = std::current_exception(); }
  // Only promises may be awaited here: every resumption then comes from a waiter
  // that re-raises what the coroutine's own waiters threw (see FinalAwaiter).
  template <class U>
  PromiseAwaiter<U> await_transform(Promise<U>& p) const noexcept {
    return PromiseAwaiter<U>{p};
  }
  // Name the promise first (see the rule at the top of this header).
  template <class U>
  void await_transform(Promise<U>&& p) const = delete;
};

}  // namespace detail

template <class T>
struct Promise<T>::promise_type : detail::CoPromiseBase<T> {
  // The value goes straight into the cell; the cell turns Resolved only when the
  // frame is gone (see FinalAwaiter).
  template <class V = T>
  void return_value(V&& v) {
    ::new (&detail::Access::cell(this->result).value) T(std::forward<V>(v));
    this->stored = true;
  }
};

template <>
struct Promise<void>::promise_type : detail::CoPromiseBase<void> {
  void return_void() noexcept {}
};

}  // namespace Lwt
