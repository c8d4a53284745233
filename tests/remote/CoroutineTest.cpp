/*
 * Checks what a coroutine returning Lwt::Promise does around co_await: it starts in the caller,
 * goes straight on when the awaited promise is finished, and otherwise becomes one more waiter of
 * it. Small coroutines write to a shared Log or record buffer addresses, and the tests then drive
 * them with Lwt::wakeup or Lwt::wakeup_exn, with no event loop. Since everything runs inside those
 * calls, the exact order of log entries can be compared right after them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/Lwt.h"
#include "startup/Util.h"

namespace {

using Lwt::Promise;
using Log = std::vector<std::string>;

// The frame keeps its own handle to p, but log is a plain pointer, so the Log must outlive a
// suspended coroutine.
Promise<int> addOne(Promise<int> p, Log* log) {
  log->push_back("start");
  int v = co_await p;
  log->push_back("resumed " + std::to_string(v));
  co_return v + 1;
}

TEST(Coroutine, RunsAtOnceAndContinuesSynchronouslyOnFinishedPromises) {
  Log log;
  Promise<int> r = addOne(Lwt::return_(1), &log);
  EXPECT_EQ(log, (Log{"start", "resumed 1"}));
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value(), 2);
}

TEST(Coroutine, SuspendsAsTheNewestWaiterOfASleepingPromise) {
  Log log;
  Promise<int> p = Lwt::wait<int>();
  auto before = Lwt::bind(p, [&](int) {
    log.push_back("bind before");
    return Lwt::return_();
  });
  Promise<int> r = addOne(p, &log);
  auto after = Lwt::bind(p, [&](int) {
    log.push_back("bind after");
    return Lwt::return_();
  });
  EXPECT_EQ(log, (Log{"start"}));
  EXPECT_TRUE(r.isSleeping());
  // Waiters run newest first: "after" was registered last, then the coroutine, then "before". The
  // coroutine gets 5 and returns 6.
  Lwt::wakeup(p, 5);
  EXPECT_EQ(log, (Log{"start", "bind after", "resumed 5", "bind before"}));
  EXPECT_EQ(r.value(), 6);
}

Promise<std::string> guarded(Promise<void> p, bool throwIt) {
  try {
    co_await p;
  } catch (const Util::Transient& e) {
    co_return "caught " + e.text();
  }
  if (throwIt) throw Util::Fatal("body");
  co_return "ok";
}

TEST(Coroutine, ExceptionsTravelThroughAwaitAndFailThePromise) {
  struct Case {
    const char* name;
    bool sleeping;
    std::exception_ptr awaited;  // null: resolves
    bool throwIt;
    std::string result, error;
  };
  const Case cases[] = {
      {"resolved", false, nullptr, false, "ok", ""},
      {"failed awaited, caught", false, std::make_exception_ptr(Util::Transient("t")), false, "caught t", ""},
      {"failed later, caught", true, std::make_exception_ptr(Util::Transient("u")), false, "caught u", ""},
      {"failed later, not caught", true, std::make_exception_ptr(Util::Fatal("f")), false, "", "f"},
      {"body throws", false, nullptr, true, "", "body"},
      {"body throws after resuming", true, nullptr, true, "", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sleeping row ignores the awaited exception here; it is delivered later through wakeup_exn.
    // Only a row that is not sleeping starts out failed.
    Promise<void> p = c.sleeping ? Lwt::wait<void>() : c.awaited ? Lwt::fail(c.awaited) : Lwt::return_();
    auto r = guarded(p, c.throwIt);
    if (c.sleeping) {
      EXPECT_TRUE(r.isSleeping());
      // The coroutine's exception becomes its failure, never the resolver's.
      if (c.awaited)
        EXPECT_NO_THROW(Lwt::wakeup_exn(p, c.awaited));
      else
        EXPECT_NO_THROW(Lwt::wakeup(p));
    }
    ASSERT_TRUE(r.isFinished());
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
      // resolved promise.
      ASSERT_TRUE(r.isResolved()) << Util::errorText(r.error());
      EXPECT_EQ(r.value(), c.result);
    } else {
      ASSERT_TRUE(r.isFailed());
      EXPECT_EQ(Util::errorText(r.error()), c.error);
    }
  }
}

struct Guard {
  Log* log;
  ~Guard() { log->push_back("guard released"); }
};

Promise<void> holdsGuard(Promise<void> p, Log* log) {
  Guard g{log};
  co_await p;
  log->push_back("body done");
}

TEST(Coroutine, LocalsAreGoneBeforeWaitersOfItsPromiseRun) {
  Log log;
  Promise<void> p = Lwt::wait<void>();
  // The guard lives in the suspended frame. It has to be released when the body ends, before the
  // promise wakes its waiters, or a waiter could still find the resource held.
  auto r = holdsGuard(p, &log);
  auto next = Lwt::bind(r, [&] {
    log.push_back("waiter");
    return Lwt::return_();
  });
  Lwt::wakeup(p);
  EXPECT_EQ(log, (Log{"body done", "guard released", "waiter"}));
}

Promise<void> failsAfter(Promise<void> p) {
  co_await p;
  throw Util::Fatal("background");
}

TEST(Coroutine, DetachedCoroutineFailureReachesTheResolver) {
  Promise<void> p = Lwt::wait<void>();
  Lwt::detach(failsAfter(p));
  // Nobody holds the result of a detached coroutine, so its failure has nowhere to go but out of
  // the wakeup call that resumed it.
  EXPECT_THROW(Lwt::wakeup(p), Util::Fatal);
}

Promise<long> sumResolved(long n) {
  long total = 0;
  for (long i = 0; i < n; ++i) {
    Promise<long> resolved = Lwt::return_(i);
    total += co_await resolved;
  }
  co_return total;
}

// The vector is held by shared_ptr in the frame, so it stays alive across each suspension whatever
// the caller does.
Promise<long> sumSleeping(std::shared_ptr<std::vector<Promise<long>>> ps) {
  long total = 0;
  for (size_t i = 0; i < ps->size(); ++i) total += co_await (*ps)[i];
  co_return total;
}

TEST(Coroutine, LongLoopsNeedNoStack) {
  // Would overflow the stack if awaiting a resolved promise suspended and resumed.
  EXPECT_EQ(sumResolved(1000000).value(), 499999500000L);

  auto ps = std::make_shared<std::vector<Promise<long>>>();
  for (long i = 0; i < 100000; ++i) ps->push_back(Lwt::wait<long>());
  auto r = sumSleeping(ps);
  // Waking in index order resumes the coroutine each time: it adds i and falls asleep again on
  // element i + 1. The last call finishes it with 100000 * 99999 / 2 = 4999950000.
  for (long i = 0; i < 100000; ++i) Lwt::wakeup((*ps)[i], i);
  EXPECT_EQ(r.value(), 4999950000L);
}

Promise<std::vector<int>> produce(Promise<void> gate, const int** data) {
  co_await gate;
  // The address of this buffer is noted before the vector leaves the frame; it survives only if
  // each later step moves the vector.
  std::vector<int> v(1000, 1);
  *data = v.data();
  co_return v;
}

Promise<size_t> consume(Promise<void> gate, const int** data, const int** seen) {
  Promise<std::vector<int>> produced = produce(gate, data);
  std::vector<int> v = co_await produced;
  *seen = v.data();
  co_return v.size();
}

TEST(Coroutine, AwaitedPromiseHandsItsValueOverWithoutCopy) {
  const int *data = nullptr, *seen = nullptr;
  auto r = consume(Lwt::return_(), &data, &seen);
  EXPECT_EQ(r.value(), 1000u);
  EXPECT_EQ(seen, data);
}

Promise<size_t> consumeShared(Promise<std::vector<int>> shared, const int** seen) {
  std::vector<int> v = co_await shared;
  *seen = v.data();
  co_return v.size();
}

TEST(Coroutine, AwaitingASharedPromiseLeavesTheValueToItsOtherHandles) {
  Promise<std::vector<int>> p = Lwt::wait<std::vector<int>>();
  const int* seen = nullptr;
  auto r = consumeShared(p, &seen);  // the coroutine holds a second handle to the cell
  Lwt::wakeup(p, std::vector<int>(1000, 1));
  EXPECT_EQ(r.value(), 1000u);
  ASSERT_EQ(p.value().size(), 1000u);
  // With p still held by the test, the await has to copy: a different buffer for the coroutine,
  // and all 1000 elements still in p.
  EXPECT_NE(seen, p.value().data());
}

}  // namespace
