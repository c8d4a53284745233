#include "remote/Lwt_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/Util.h"

namespace {

using Lwt::Promise;
using Log = std::vector<std::string>;

// ---------------------------------------------------------------- list combinators

// n sleeping promises; settle(i) resolves element i, or fails it when it is in fails.
struct Elements {
  std::vector<Promise<int>> ps;
  explicit Elements(int n) {
    for (int i = 0; i < n; ++i) ps.push_back(Lwt::wait<int>());
  }
  void settle(int i, bool fails) {
    if (fails)
      Lwt::wakeup_exn(ps[i], std::make_exception_ptr(Util::Transient("e" + std::to_string(i))));
    else
      Lwt::wakeup(ps[i], i * 10);
  }
};

TEST(LwtUtil, MapAllWaitsInListOrderAndReportsTheFirstFailureInListOrder) {
  struct Case {
    const char* name;
    std::vector<int> order;  // the order in which elements finish
    std::vector<int> fails;
    int doneAfter;  // how many settlements until the result is known
    std::string error;  // empty: resolves with 0, 10, 20, 30
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, {}, 4, ""},
      {"reverse order", {3, 2, 1, 0}, {}, 4, ""},
      {"later failure known first", {3, 1, 0, 2}, {3, 1}, 3, "e1"},
      {"failure waits for the elements before it", {2, 0, 1, 3}, {2}, 3, "e2"},
      {"first element fails", {0, 1, 2, 3}, {0}, 1, "e0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Elements el(4);
    std::vector<int> called;
    auto r = Lwt_util::map_all([&](int i) {
      called.push_back(i);
      return el.ps[i];
    }, std::vector<int>{0, 1, 2, 3});
    EXPECT_EQ(called, (std::vector<int>{0, 1, 2, 3}));  // all started at once, first to last
    for (size_t k = 0; k < c.order.size(); ++k) {
      EXPECT_EQ(r.isSleeping(), static_cast<int>(k) < c.doneAfter);
      int i = c.order[k];
      el.settle(i, std::find(c.fails.begin(), c.fails.end(), i) != c.fails.end());
    }
    ASSERT_TRUE(r.isFinished());
    if (c.error.empty())
      EXPECT_EQ(r.value(), (std::vector<int>{0, 10, 20, 30}));
    else
      EXPECT_EQ(Util::errorText(r.error()), c.error);
  }
}

TEST(LwtUtil, FinishedElementsGiveAFinishedResult) {
  auto r = Lwt_util::map_all([](int v) { return Lwt::return_(v + 1); }, std::vector<int>{1, 2});
  EXPECT_EQ(r.value(), (std::vector<int>{2, 3}));
  auto empty = Lwt_util::join_all({});
  EXPECT_TRUE(empty.isResolved());
  auto failed = Lwt_util::iter_all([](int v) {
    return v == 2 ? Lwt::fail(Util::Transient("two")) : Lwt::return_();
  }, std::vector<int>{1, 2, 3});
  EXPECT_EQ(Util::errorText(failed.error()), "two");
  // The element function's own exception reaches the caller.
  EXPECT_THROW((void)Lwt_util::iter_all([](int) -> Promise<void> { throw Util::Fatal("f"); },
                                        std::vector<int>{1}),
               Util::Fatal);
}

TEST(LwtUtil, JoinAllOfAVeryLongListUnwindsWithoutRecursion) {
  const int n = 200000;
  std::vector<Promise<void>> ps(n);
  for (auto& p : ps) p = Lwt::wait<void>();
  auto all = Lwt_util::join_all(ps);
  // The last to finish is the first awaited: the whole list is passed in one go.
  for (int i = n - 1; i >= 0; --i) Lwt::wakeup(ps[i]);
  EXPECT_TRUE(all.isResolved());
}

TEST(LwtUtil, HookNamesTheElementAwaitedNext) {
  Log log;
  Elements el(3);
  auto r = Lwt_util::map_all_with_hook(
      [&](int i) {
        log.push_back("f" + std::to_string(i));
        return el.ps[i];
      },
      [&](int i) { log.push_back("w" + std::to_string(i)); }, std::vector<int>{0, 1, 2});
  EXPECT_EQ(log, (Log{"w0", "f0", "f1", "f2"}));
  el.settle(2, false);  // not awaited yet: no hook
  EXPECT_EQ(log.size(), 4u);
  el.settle(0, false);
  EXPECT_EQ(log, (Log{"w0", "f0", "f1", "f2", "w1"}));
  el.settle(1, false);  // 2 is already there, but is named before it is looked at
  EXPECT_EQ(log, (Log{"w0", "f0", "f1", "f2", "w1", "w2"}));
  EXPECT_EQ(r.value(), (std::vector<int>{0, 10, 20}));

  Log none;
  auto empty = Lwt_util::map_all_with_hook([](int v) { return Lwt::return_(v); },
                                           [&](int i) { none.push_back("w"); }, std::vector<int>{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty.value().empty());
}

// ---------------------------------------------------------------- throttles

// Tasks that start by logging and finish when the test says so.
struct Tasks {
  Log log;
  std::vector<Promise<int>> gates;
  Lwt_util::Throttle t;
  std::vector<Promise<int>> results;
  explicit Tasks(int limit) : t(Lwt_util::make_throttle(limit)) {}
  void submit(int weight) {
    int i = static_cast<int>(gates.size());
    gates.push_back(Lwt::wait<int>());
    results.push_back(Lwt_util::run_throttled(t, weight, [this, i] {
      log.push_back("start" + std::to_string(i));
      return gates[i];
    }));
  }
  void finish(int i) { Lwt::wakeup(gates[i], i); }
};

TEST(LwtUtil, ThrottleAdmitsQueuedTasksFirstComeFirstServed) {
  Tasks k(1);
  for (int i = 0; i < 3; ++i) k.submit(1);
  EXPECT_EQ(k.log, (Log{"start0"}));
  EXPECT_EQ(k.t.queued(), 2u);
  k.finish(0);
  EXPECT_EQ(k.log, (Log{"start0", "start1"}));
  EXPECT_EQ(k.results[0].value(), 0);
  k.finish(1);
  EXPECT_EQ(k.log, (Log{"start0", "start1", "start2"}));
  k.finish(2);
  EXPECT_EQ(k.t.in_use(), 0);
  EXPECT_EQ(k.results[2].value(), 2);
}

TEST(LwtUtil, HeavyTaskIsAdmittedWhileBelowTheLimitAndOnePerRelease) {
  Tasks k(10);
  k.submit(4);   // in_use 4
  k.submit(30);  // admitted: 4 < 10, in_use 34
  k.submit(1);   // queued
  k.submit(1);   // queued
  EXPECT_EQ(k.log, (Log{"start0", "start1"}));
  EXPECT_EQ(k.t.in_use(), 34);
  k.finish(1);  // in_use was above the limit: it drops to 4, nobody is admitted
  EXPECT_EQ(k.t.in_use(), 4);
  k.finish(0);  // one release admits one task, however much room is left
  EXPECT_EQ(k.log, (Log{"start0", "start1", "start2"}));
  EXPECT_EQ(k.t.in_use(), 1);
  k.finish(2);
  EXPECT_EQ(k.log.back(), "start3");
  k.finish(3);
  EXPECT_EQ(k.t.in_use(), 0);
}

TEST(LwtUtil, LoweredLimitLetsRunningTasksDrainBeforeAdmitting) {
  Tasks k(3);
  for (int i = 0; i < 5; ++i) k.submit(1);
  EXPECT_EQ(k.log, (Log{"start0", "start1", "start2"}));
  Lwt_util::set_throttle_limit(k.t, 1);  // wakes nobody
  EXPECT_EQ(k.log.size(), 3u);
  k.finish(0);
  k.finish(1);
  EXPECT_EQ(k.log.size(), 3u);
  EXPECT_EQ(k.t.in_use(), 1);
  k.finish(2);  // in_use is at the limit again: the oldest queued task goes
  EXPECT_EQ(k.log, (Log{"start0", "start1", "start2", "start3"}));
  k.finish(3);
  EXPECT_EQ(k.log.back(), "start4");
}

TEST(LwtUtil, ThrottledFailuresReleaseTheirWeightAndPassOn) {
  auto t = Lwt_util::make_throttle(1);
  auto thrown = Lwt_util::run_throttled(t, 1, []() -> Promise<int> { throw Util::Transient("sync"); });
  EXPECT_EQ(Util::errorText(thrown.error()), "sync");
  EXPECT_EQ(t.in_use(), 0);

  Promise<int> gate = Lwt::wait<int>();
  auto first = Lwt_util::run_throttled(t, 1, [&] { return gate; });
  bool secondStarted = false;
  auto second = Lwt_util::run_throttled(t, 1, [&] {
    secondStarted = true;
    return Lwt::return_(2);
  });
  Lwt::wakeup_exn(gate, std::make_exception_ptr(Util::Transient("later")));
  EXPECT_EQ(Util::errorText(first.error()), "later");
  EXPECT_TRUE(secondStarted);
  EXPECT_EQ(second.value(), 2);
  EXPECT_EQ(t.in_use(), 0);
}

TEST(LwtUtil, WeightIsReleasedBeforeTheTaskResultIsPassedOn) {
  Tasks k(1);
  k.submit(1);
  k.submit(1);
  std::string seen;
  auto w = Lwt::bind(k.results[0], [&](int) {
    seen = k.log.back();
    return Lwt::return_();
  });
  k.finish(0);
  EXPECT_EQ(seen, "start1");  // the next task started before the result went on
}

}  // namespace

namespace {

TEST(LwtUtil, TasksFinishingAtOnceAreAdmittedInTurnAndPassedOnNewestFirst) {
  Log log;
  auto t = Lwt_util::make_throttle(1);
  Promise<int> gate = Lwt::wait<int>();
  std::vector<Promise<void>> watchers;
  auto watch = [&](Promise<int> r) {
    watchers.push_back(Lwt::bind(r, [&](int v) {
      log.push_back("done" + std::to_string(v));
      return Lwt::return_();
    }));
  };
  watch(Lwt_util::run_throttled(t, 1, [&] { return gate; }));
  for (int i = 1; i <= 3; ++i)
    watch(Lwt_util::run_throttled(t, 1, [&log, i] {
      log.push_back("start" + std::to_string(i));
      return Lwt::return_(i);
    }));
  Lwt::wakeup(gate, 0);
  // As if each release ran the next task inside itself: every task starts before
  // any result goes on, and the results go on while those releases unwind.
  EXPECT_EQ(log, (Log{"start1", "start2", "start3", "done3", "done2", "done1", "done0"}));
  EXPECT_EQ(t.in_use(), 0);
}

TEST(LwtUtil, LongCascadeOfTasksFinishingAtOnceNeedsNoStack) {
  const int n = 300000;
  auto t = Lwt_util::make_throttle(1);
  Promise<void> gate = Lwt::wait<void>();
  auto first = Lwt_util::run_throttled(t, 1, [&] { return gate; });
  int ran = 0;
  std::vector<Promise<void>> rs;
  for (int i = 0; i < n; ++i)
    rs.push_back(Lwt_util::run_throttled(t, 1, [&ran] {
      ++ran;
      return Lwt::return_();
    }));
  EXPECT_EQ(t.queued(), static_cast<size_t>(n));
  Lwt::wakeup(gate);
  EXPECT_EQ(ran, n);
  EXPECT_TRUE(rs.back().isResolved() && first.isResolved());
  EXPECT_EQ(t.in_use(), 0);
}

}  // namespace
