/*
 * Pins down the promise core without any event loop: promises are made sleeping or finished,
 * continuations are hung on them, and wakeup or wakeup_exn runs those continuations before it
 * returns. Much of it is about where an exception ends up, in the caller, in the resulting promise
 * or in the resolver, which depends on whether the source was already finished. The last part
 * covers the per-thread block pool that serves promise cells, waiters and coroutine frames; its
 * tests count pooled bytes, so they need the lists emptied around them.
 */
#include "remote/Lwt.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "startup/Util.h"

namespace {

using Lwt::Promise;
using Log = std::vector<std::string>;

// Needs a failed promise. The stored exception is rethrown to reach its text; one not derived from
// std::exception would pass through to the test.
std::string errorOf(const Promise<int>& p) {
  try {
    std::rethrow_exception(p.error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Gives the text of the std::invalid_argument that f throws, or a fixed marker when f returns
// normally, so both outcomes can be compared as strings. Other exceptions are let through.
template <class F>
std::string invalidArgument(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// ---------------------------------------------------------------- resolving

TEST(Lwt, WaitersRunNewestFirstAndLateRegistrationRunsAtOnce) {
  Log log;
  Promise<int> p = Lwt::wait<int>();
  auto a = Lwt::bind(p, [&](int v) {
    log.push_back("a" + std::to_string(v));
    // p has left Sleeping: this continuation runs here, inside a's turn, not after b.
    auto late = Lwt::bind(p, [&](int) {
      log.push_back("late");
      return Lwt::return_();
    });
    EXPECT_TRUE(late.isResolved());
    return Lwt::return_();
  });
  auto b = Lwt::bind(p, [&](int v) {
    log.push_back("b" + std::to_string(v));
    return Lwt::return_();
  });
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(a.isSleeping() && b.isSleeping());
  // b was registered last and runs first, giving "b4". Then a logs "a4" and its nested bind logs
  // "late" before a returns.
  Lwt::wakeup(p, 4);
  EXPECT_EQ(log, (Log{"b4", "a4", "late"}));
  EXPECT_TRUE(a.isResolved() && b.isResolved());
}

TEST(Lwt, ResolvingTwiceOrLinkingIntoAFinishedPromiseIsRefused) {
  auto e = std::make_exception_ptr(Util::Transient("x"));
  Promise<int> p = Lwt::wait<int>();
  Lwt::wakeup(p, 1);
  // The text names the refused operation, which tells the three guards apart.
  EXPECT_EQ(invalidArgument([&] { Lwt::wakeup(p, 2); }), "wakeup");
  EXPECT_EQ(invalidArgument([&] { Lwt::wakeup_exn(p, e); }), "wakeup_exn");
  // The refused calls left the first value in place.
  EXPECT_EQ(p.value(), 1);

  Promise<void> u = Lwt::wait<void>();
  Lwt::wakeup_exn(u, e);
  // A failed promise counts as finished too, so it cannot be resolved afterwards.
  EXPECT_EQ(invalidArgument([&] { Lwt::wakeup(u); }), "wakeup");

  Promise<int> done = Lwt::return_(3);
  EXPECT_EQ(invalidArgument([&] { Lwt::detail::connect(done, Lwt::return_(4)); }), "connect");
  EXPECT_EQ(done.value(), 3);
}

// ---------------------------------------------------------------- bind

TEST(Lwt, BindOnFinishedPromisesIsSynchronous) {
  bool called = false;
  auto r = Lwt::bind(Lwt::return_(2), [&](int v) {
    called = true;
    return Lwt::return_(v * 10);
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(r.value(), 20);

  // The continuation's own exception reaches the caller of bind.
  EXPECT_THROW((void)Lwt::bind(Lwt::return_(1), [](int) -> Promise<int> { throw Util::Transient("now"); }),
               Util::Transient);

  // Reset because the first half of the test set it; a failed source must skip the continuation
  // and hand its error on.
  called = false;
  auto f = Lwt::bind(Lwt::fail<int>(Util::Transient("earlier")), [&](int) {
    called = true;
    return Lwt::return_(0);
  });
  EXPECT_FALSE(called);
  ASSERT_TRUE(f.isFailed());
  EXPECT_EQ(errorOf(f), "earlier");
}

TEST(Lwt, ContinuationFailingAfterSuspensionFailsTheResultNotTheResolver) {
  Promise<int> p = Lwt::wait<int>();
  auto r = Lwt::bind(p, [](int) -> Promise<int> { throw Util::Transient("later"); });
  // Unlike a bind on a finished promise, there is no caller of bind left to receive the exception,
  // and the resolver has no part in it. It is stored in r.
  EXPECT_NO_THROW(Lwt::wakeup(p, 1));
  ASSERT_TRUE(r.isFailed());
  EXPECT_EQ(errorOf(r), "later");

  Promise<int> q = Lwt::wait<int>();
  auto s = Lwt::bind(q, [](int v) { return Lwt::return_(v); });
  Lwt::wakeup_exn(q, std::make_exception_ptr(Util::Fatal("gone")));
  ASSERT_TRUE(s.isFailed());
  EXPECT_EQ(errorOf(s), "gone");
}

TEST(Lwt, ResultWaitsForThePromiseTheContinuationReturns) {
  Log log;
  Promise<int> p = Lwt::wait<int>(), q = Lwt::wait<int>();
  // The continuation returns a promise that is itself still asleep, so r can finish only when q
  // does.
  auto r = Lwt::bind(p, [&](int) { return q; });
  auto first = Lwt::bind(r, [&](int v) {
    log.push_back("first " + std::to_string(v));
    return Lwt::return_();
  });
  auto second = Lwt::bind(r, [&](int v) {
    log.push_back("second " + std::to_string(v));
    return Lwt::return_();
  });
  // This runs the continuation and ties r to q. The waiters already hanging on r must survive that
  // step.
  Lwt::wakeup(p, 1);
  EXPECT_TRUE(r.isSleeping());
  EXPECT_TRUE(log.empty());
  // Resolving q finishes r with 7 and runs the waiters of r, still newest first.
  Lwt::wakeup(q, 7);
  EXPECT_EQ(r.value(), 7);
  EXPECT_EQ(log, (Log{"second 7", "first 7"}));
}

// ---------------------------------------------------------------- catch_, bind_or_handle

TEST(Lwt, CatchHandlesSynchronousAndLaterFailures) {
  // Takes only Transient and answers with the length of its text; a Fatal escapes from it. That
  // gives the cases below both a handler that succeeds and one that throws.
  auto handler = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Util::Transient& t) {
      return Lwt::return_(static_cast<int>(t.text().size()));
    }
  };
  // A resolved promise is passed on as it is.
  Promise<int> ok = Lwt::return_(5);
  // Compares promises, not values: the result must be the very promise that the thunk returned.
  EXPECT_TRUE(Lwt::catch_([&] { return ok; }, handler) == ok);
  // A thunk that throws goes through apply.
  EXPECT_EQ(Lwt::catch_([]() -> Promise<int> { throw Util::Transient("abc"); }, handler).value(), 3);
  // A failure that is already there: the handler is called directly, its own
  // exception reaching the caller.
  EXPECT_THROW((void)Lwt::catch_([] { return Lwt::fail<int>(Util::Fatal("f")); }, handler), Util::Fatal);
  // After a suspension the handler runs through apply.
  Promise<int> p = Lwt::wait<int>();
  auto r = Lwt::catch_([&] { return p; }, handler);
  EXPECT_TRUE(r.isSleeping());
  Lwt::wakeup_exn(p, std::make_exception_ptr(Util::Transient("four")));
  EXPECT_EQ(r.value(), 4);
  Promise<int> q = Lwt::wait<int>();
  auto s = Lwt::catch_([&] { return q; }, handler);
  // The handler lets Fatal out, but this late it runs through apply, so the error lands in s and
  // not in the code that woke q.
  EXPECT_NO_THROW(Lwt::wakeup_exn(q, std::make_exception_ptr(Util::Fatal("kept"))));
  EXPECT_EQ(errorOf(s), "kept");
}

// The prefix of the result shows which road was taken, "f:" for the continuation and "h:" for the
// handler. All four mixtures of finished or sleeping and resolved or failed are tried.
TEST(Lwt, BindOrHandleTakesOneOfTwoRoads) {
  struct Case {
    const char* name;
    bool sleeping, fails;
    std::string expected;
  };
  const Case cases[] = {
      {"resolved", false, false, "f:1"},
      {"failed", false, true, "h:bad"},
      {"sleeping then resolved", true, false, "f:1"},
      {"sleeping then failed", true, true, "h:bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = std::make_exception_ptr(Util::Transient("bad"));
    // A sleeping row does not look at the fails flag here; that is used further down, when the
    // promise is woken.
    Promise<int> src = c.sleeping ? Lwt::wait<int>() : c.fails ? Lwt::fail<int>(bad) : Lwt::return_(1);
    auto r = Lwt::bind_or_handle([&] { return src; },
                                 [](int v) { return Lwt::return_("f:" + std::to_string(v)); },
                                 [](std::exception_ptr e) {
                                   return Lwt::return_("h:" + Util::errorText(e));
                                 });
    if (c.sleeping) {
      EXPECT_TRUE(r.isSleeping());
      if (c.fails)
        Lwt::wakeup_exn(src, bad);
      else
        Lwt::wakeup(src, 1);
    }
    ASSERT_TRUE(r.isResolved());
    EXPECT_EQ(r.value(), c.expected);
  }
  // The handler goes through apply even when the failure is already there.
  auto r = Lwt::bind_or_handle([] { return Lwt::fail<int>(Util::Transient("x")); },
                               [](int v) { return Lwt::return_(v); },
                               [](std::exception_ptr) -> Promise<int> { throw Util::Fatal("handler"); });
  // In catch_ the same situation throws at the caller; here the result holds the handler's
  // exception.
  EXPECT_EQ(errorOf(r), "handler");
}

TEST(Lwt, ApplyTurnsSynchronousExceptionsIntoFailures) {
  // With 1 the function throws before it has a promise to return, and apply supplies a failed one
  // in its place.
  auto r = Lwt::apply([](int v) -> Promise<int> {
    if (v > 0) throw Util::Transient("positive");
    return Lwt::return_(v);
  }, 1);
  EXPECT_EQ(errorOf(r), "positive");
  EXPECT_EQ(Lwt::apply([](int v) { return Lwt::return_(v + 1); }, 1).value(), 2);
}

// ---------------------------------------------------------------- detach

TEST(Lwt, DetachRaisesFailuresNowOrInsideTheResolver) {
  EXPECT_NO_THROW(Lwt::detach(Lwt::return_(1)));
  EXPECT_THROW(Lwt::detach(Lwt::fail(Util::Fatal("now"))), Util::Fatal);

  Promise<void> p = Lwt::wait<void>();
  Lwt::detach(p);
  // detach left a waiter on p that raises the failure again, so it comes out of the call that
  // resolves p.
  EXPECT_THROW(Lwt::wakeup_exn(p, std::make_exception_ptr(Util::Fatal("later"))), Util::Fatal);
  // The state of p was settled before that waiter threw.
  EXPECT_TRUE(p.isFailed());

  Promise<void> q = Lwt::wait<void>();
  Lwt::detach(q);
  EXPECT_NO_THROW(Lwt::wakeup(q));
}

// ---------------------------------------------------------------- values

TEST(Lwt, ValueMovesOnlyOutOfAPromiseNobodyElseHolds) {
  std::vector<int> big(1000, 7);
  // The address of the buffer tells a move from a copy: a moved vector keeps it.
  const int* data = big.data();
  Promise<std::vector<int>> only = Lwt::return_(std::move(big));
  std::vector<int> taken = only.take();
  EXPECT_EQ(taken.data(), data);  // moved, not copied

  Promise<std::vector<int>> shared = Lwt::return_(std::vector<int>(1000, 8));
  Promise<std::vector<int>> other = shared;
  // A second handle exists, so take has to leave the value where it is and return a copy.
  std::vector<int> copy = shared.take();
  EXPECT_EQ(copy.size(), 1000u);
  EXPECT_EQ(other.value().size(), 1000u);  // still intact for the other holder
  EXPECT_NE(copy.data(), other.value().data());

  EXPECT_THROW((void)Lwt::fail<int>(Util::Transient("t")).take(), Util::Transient);
}

TEST(Lwt, AbandonedSleepingPromisesFreeTheirContinuations) {
  auto token = std::make_shared<int>(0);
  {
    Promise<int> p = Lwt::wait<int>();
    auto r = Lwt::bind(p, [token](int v) { return Lwt::return_(v); });
    // One reference is held by the test and one by the continuation waiting on p.
    EXPECT_EQ(token.use_count(), 2);
  }
  // Dropping the last handles to a promise that was never resolved must destroy its waiters. A
  // cycle between p and r would keep the count at 2.
  EXPECT_EQ(token.use_count(), 1);
}

// ---------------------------------------------------------------- the block pool

// Each test starts and ends with this thread's lists empty.
class LwtPool : public ::testing::Test {
 protected:
  // Blocks left by earlier tests on this thread would otherwise answer requests and be counted.
  void SetUp() override { Lwt::detail::releasePool(); }
  void TearDown() override { Lwt::detail::releasePool(); }
};

TEST_F(LwtPool, AFreedBlockServesTheNextRequestOfItsClassAndNoOther) {
  using Lwt::detail::poolAllocate;
  using Lwt::detail::poolDeallocate;
  struct Case {
    std::size_t freed, asked;
    bool reused;
  };
  // Classes are 16 bytes apart: 33 to 48 share one.
  const Case cases[] = {{40, 40, true}, {40, 33, true}, {40, 48, true}, {40, 32, false}, {40, 49, false},
                        {1, 16, true},  {512, 497, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freed) + " then " + std::to_string(c.asked));
    void* a = poolAllocate(c.freed);
    poolDeallocate(a, c.freed);
    void* b = poolAllocate(c.asked);
    // While b is allocated the first block is either b itself or still on its list, so the system
    // allocator cannot hand out the same address by chance.
    EXPECT_EQ(a == b, c.reused);
    poolDeallocate(b, c.asked);
    // Without this, a block from one row could serve the next one.
    Lwt::detail::releasePool();
  }
}

TEST_F(LwtPool, ListsKeepAtMostTheirBoundAndNothingLarge) {
  using Lwt::detail::poolBytesPerClass;
  std::vector<void*> blocks;
  // All blocks are taken before any is given back, or the same one would go round. Ten more than
  // the bound allows are made, and those must not be kept.
  for (std::size_t i = 0; i < poolBytesPerClass / 64 + 10; ++i) blocks.push_back(Lwt::detail::poolAllocate(64));
  for (void* b : blocks) Lwt::detail::poolDeallocate(b, 64);
  EXPECT_EQ(Lwt::detail::pooledBytes(), poolBytesPerClass);
  void* large = Lwt::detail::poolAllocate(Lwt::detail::poolLargest + 1);
  // One byte above the largest pooled size, so the block bypasses the lists and the count stays as
  // it was.
  Lwt::detail::poolDeallocate(large, Lwt::detail::poolLargest + 1);
  EXPECT_EQ(Lwt::detail::pooledBytes(), poolBytesPerClass);
  Lwt::detail::releasePool();
  EXPECT_EQ(Lwt::detail::pooledBytes(), 0u);
}

TEST_F(LwtPool, ABlockFreedOnAnotherThreadJoinsThatThreadsLists) {
  void* block = Lwt::detail::poolAllocate(100);
  std::size_t there = 0;
  // The other thread's lists are let go when it ends (the leak checker of the
  // sanitized build would report them otherwise).
  std::thread([&] {
    Lwt::detail::poolDeallocate(block, 100);
    there = Lwt::detail::pooledBytes();
  }).join();
  // 100 bytes are counted as their class, 7 * 16 = 112. The number is read after join, when the
  // other thread can no longer write it.
  EXPECT_EQ(there, 112u);
  EXPECT_EQ(Lwt::detail::pooledBytes(), 0u);
}

Lwt::Promise<int> addOneLater(Lwt::Promise<int> p) {
  int v = co_await p;
  co_return v + 1;
}

TEST_F(LwtPool, FramesCellsAndWaitersGoBackToTheListsAndAreTakenAgain) {
  // 20 becomes 21 in the coroutine and 42 in the bind. On return all the promises are gone, so
  // their memory is back in the pool.
  auto round = [] {
    Promise<int> p = Lwt::wait<int>();
    Promise<int> r = addOneLater(p);
    Promise<int> s = Lwt::bind(r, [](int v) { return Lwt::return_(v * 2); });
    Lwt::wakeup(p, 20);
    return s.take();
  };
  EXPECT_EQ(round(), 42);
  std::size_t afterOne = Lwt::detail::pooledBytes();
  // Three cells, a frame and two waiters at least.
  EXPECT_GT(afterOne, 3 * sizeof(Lwt::detail::CellBase));
  EXPECT_EQ(round(), 42);
  // The second round must live on the blocks of the first. A larger total would mean that some
  // request missed the lists.
  EXPECT_EQ(Lwt::detail::pooledBytes(), afterOne);
}

}  // namespace
