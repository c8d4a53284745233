#include "remote/Workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/Lwt_unix.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using namespace std::chrono_literals;

using TestSupport::WorkerLimit;

void runLoopUntil(const std::vector<Lwt::Promise<void>>& ps) {
  for (const auto& p : ps) Lwt_unix::run_until_resolved(p);
}

struct PoolCase {
  const char* name;
  int limit;
};

class WorkersPool : public ::testing::TestWithParam<PoolCase> {};

// Tasks that finish in the reverse order of their giving still reach the loop in the
// order they were given, each with its own value, and only from the loop's next turn.
TEST_P(WorkersPool, ResultsReachTheLoopInTheOrderTasksWereGiven) {
  WorkerLimit limit(GetParam().limit);
  constexpr int n = 8;
  std::vector<int> delivered;
  std::vector<Lwt::Promise<void>> done;
  std::vector<Lwt::Promise<int>> results;
  for (int i = 0; i < n; ++i) {
    results.push_back(Workers::run([i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (n - i)));
      return i * i;
    }));
    done.push_back(Lwt::bind(results.back(), [&delivered](int v) {
      delivered.push_back(v);
      return Lwt::return_();
    }));
  }
  for (const auto& p : results) EXPECT_TRUE(p.isSleeping()) << "a result reached the loop before its next turn";
  runLoopUntil(done);
  std::vector<int> expected;
  for (int i = 0; i < n; ++i) expected.push_back(i * i);
  EXPECT_EQ(delivered, expected);
}

TEST_P(WorkersPool, ATaskThatThrowsFailsItsPromiseAndTheOthersGoOn) {
  WorkerLimit limit(GetParam().limit);
  Lwt::Promise<std::string> bad = Workers::run([]() -> std::string { throw Util::Transient("disk on fire"); });
  Lwt::Promise<void> fine = Workers::run([] {});
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run_until_resolved(bad); }), "disk on fire");
  Lwt_unix::run_until_resolved(fine);
  EXPECT_TRUE(fine.isResolved());
}

// A Job's task borrows caller data: jobs taken with get() give their results, and the
// ones dropped without get() are over (cancelled or finished) when the Job is gone, so
// the borrowed buffer may be freed right after (the sanitizers see it otherwise).
TEST_P(WorkersPool, JobsGiveTheirResultsAndDroppedJobsLeaveTheirBorrowingsAlone) {
  WorkerLimit limit(GetParam().limit);
  for (int round = 0; round < 20; ++round) {
    auto buffer = std::make_unique<std::vector<int>>(64, 0);
    std::vector<int>& slots = *buffer;
    std::vector<Workers::Job<int>> jobs;
    for (int i = 0; i < 64; ++i)
      jobs.push_back(Workers::start([&slots, i] {
        slots[i] = i + 1;
        return i + 100;
      }));
    for (int i = 0; i < 64; i += 2) EXPECT_EQ(jobs[i].get(), i + 100);
    jobs.clear();
    for (int i = 0; i < 64; i += 2) EXPECT_EQ(slots[i], i + 1);
    for (int i = 1; i < 64; i += 2) EXPECT_TRUE(slots[i] == 0 || slots[i] == i + 1);
    buffer.reset();
  }
}

TEST_P(WorkersPool, AJobsExceptionReachesGet) {
  WorkerLimit limit(GetParam().limit);
  Workers::Job<int> job = Workers::start([]() -> int { throw Util::Transient("unreadable"); });
  EXPECT_EQ(TestSupport::transientText([&] { job.get(); }), "unreadable");
}

// Tasks given in turns to three lanes: those of one lane run one at a time and in the
// order they were given, whichever workers take them, and every result still reaches
// the loop in the order of giving.
TEST_P(WorkersPool, TasksOfOneLaneRunOneAtATimeInTheirOrder) {
  WorkerLimit limit(GetParam().limit);
  constexpr int lanes = 3, perLane = 6;
  std::mutex m;
  int running[lanes] = {};
  int mostAtOnce[lanes] = {};
  std::vector<int> ran[lanes];
  std::vector<int> delivered;
  std::vector<Lwt::Promise<void>> done;
  for (int i = 0; i < lanes * perLane; ++i) {
    const int lane = i % lanes;
    Lwt::Promise<int> r = Workers::run(static_cast<std::uintptr_t>(lane + 1), [&, lane, i] {
      {
        std::lock_guard lock(m);
        mostAtOnce[lane] = std::max(mostAtOnce[lane], ++running[lane]);
        ran[lane].push_back(i);
      }
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(m);
      --running[lane];
      return i;
    });
    done.push_back(Lwt::bind(r, [&delivered](int v) {
      delivered.push_back(v);
      return Lwt::return_();
    }));
  }
  runLoopUntil(done);
  std::vector<int> given;
  for (int i = 0; i < lanes * perLane; ++i) given.push_back(i);
  EXPECT_EQ(delivered, given);
  for (int lane = 0; lane < lanes; ++lane) {
    EXPECT_EQ(mostAtOnce[lane], 1) << "lane " << lane;
    std::vector<int> inOrder;
    for (int i = lane; i < lanes * perLane; i += lanes) inOrder.push_back(i);
    EXPECT_EQ(ran[lane], inOrder) << "lane " << lane;
  }
}

// A task that goes on outside its lane: `after` runs once f returned, never when f
// threw, and the promise waits for it; either's exception fails the promise. Results
// still reach the loop in the order of giving, tasks without `after` among them.
TEST_P(WorkersPool, WhatATaskDoesAfterItsLaneRunsOnceItReturnedAndItsFailureCounts) {
  WorkerLimit limit(GetParam().limit);
  std::mutex m;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    log.push_back(std::move(s));
  };
  auto logged = [&](const std::string& s) {
    std::lock_guard lock(m);
    return std::find(log.begin(), log.end(), s) != log.end();
  };
  std::vector<std::string> delivered;
  auto deliver = [&](Lwt::Promise<int> p, std::string after) {
    return Lwt::catch_(
        [&, p, after] {
          return Lwt::bind(p, [&, after](int v) {
            delivered.push_back(std::to_string(v) + (after.empty() || logged(after) ? "" : " before " + after));
            return Lwt::return_();
          });
        },
        [&](std::exception_ptr e) {
          delivered.push_back(TestSupport::transientText([&] { std::rethrow_exception(e); }));
          return Lwt::return_();
        });
  };
  std::vector<Lwt::Promise<void>> done;
  done.push_back(deliver(Workers::run(
                             1, [&] { note("f0"); return 0; }, [&] { note("after0"); }),
                         "after0"));
  done.push_back(deliver(Workers::run(
                             1, [&]() -> int { throw Util::Transient("f1 failed"); }, [&] { note("after1"); }),
                         ""));
  done.push_back(deliver(Workers::run(
                             2, [&] { return 2; }, [&] { throw Util::Transient("after2 failed"); }),
                         ""));
  done.push_back(deliver(Workers::run(1, [&] { return 3; }), ""));
  runLoopUntil(done);
  EXPECT_EQ(delivered, (std::vector<std::string>{"0", "f1 failed", "after2 failed", "3"}));
  EXPECT_FALSE(logged("after1")) << "ran after a task that threw";
  std::lock_guard lock(m);
  EXPECT_LT(std::find(log.begin(), log.end(), "f0"), std::find(log.begin(), log.end(), "after0"));
}

INSTANTIATE_TEST_SUITE_P(Limits, WorkersPool,
                         ::testing::Values(PoolCase{"sequential", 1}, PoolCase{"oneWorker", 2}, PoolCase{"twoWorkers", 3}, PoolCase{"many", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Workers, SizedFromTheProcessorsAndTheLimit) {
  const int cpus = Workers::processors();
  EXPECT_GE(cpus, 1);
  // One worker per processor, where there are two or more; the loop's thread is one of
  // the threads the limit allows.
  for (int l : {1, 2, 3, 64}) {
    WorkerLimit limit(l);
    EXPECT_EQ(Workers::threads(), cpus > 1 ? std::min(cpus, l - 1) : 0) << "limit " << l;
  }
}

// With no worker, tasks run on the loop's own thread; with workers, never.
TEST(Workers, WhereTasksRun) {
  const std::thread::id loopThread = std::this_thread::get_id();
  {
    WorkerLimit limit(1);
    auto p = Workers::run([] { return std::this_thread::get_id(); });
    EXPECT_EQ(Lwt_unix::run_until_resolved(p), loopThread);
  }
  if (Workers::processors() < 2) GTEST_SKIP() << "one processor: no worker thread to run on";
  WorkerLimit limit(4);
  auto p = Workers::run([] { return std::this_thread::get_id(); });
  EXPECT_NE(Lwt_unix::run_until_resolved(p), loopThread);
}

// A lane holds back only its own tasks: a task of another lane, and one of none, run
// while the first lane's task waits for them.
TEST(Workers, ALaneHoldsBackOnlyItsOwnTasks) {
  if (Workers::processors() < 4) GTEST_SKIP() << "fewer than four processors: no three workers beside the loop";
  WorkerLimit limit(4);
  std::mutex m;
  std::condition_variable cv;
  int othersRan = 0;
  Lwt::Promise<bool> waiting = Workers::run(1, [&] {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return othersRan == 2; });
  });
  Lwt::Promise<bool> behind = Workers::run(1, [&] {
    std::lock_guard lock(m);
    return othersRan == 2;
  });
  auto other = [&] {
    {
      std::lock_guard lock(m);
      ++othersRan;
    }
    cv.notify_all();
  };
  Lwt::Promise<void> otherLane = Workers::run(2, other);
  Lwt::Promise<void> noLane = Workers::run(other);
  EXPECT_TRUE(Lwt_unix::run_until_resolved(waiting));
  EXPECT_TRUE(Lwt_unix::run_until_resolved(behind)) << "the lane's second task ran before its first was over";
  Lwt_unix::run_until_resolved(otherLane);
  Lwt_unix::run_until_resolved(noLane);
}

// The lane's next task starts while the one before it goes on outside the lane, and
// only once that one's lane part is over.
TEST(Workers, ALanesNextTaskStartsWhileTheOneBeforeGoesOnOutsideIt) {
  if (Workers::processors() < 3) GTEST_SKIP() << "fewer than three processors: no two workers beside the loop";
  WorkerLimit limit(3);
  std::mutex m;
  std::condition_variable cv;
  bool firstInLaneOver = false, secondStarted = false, secondSawFirstOver = false;
  Lwt::Promise<bool> first = Workers::run(
      1,
      [&] {
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(m);
        firstInLaneOver = true;
        return true;
      },
      [&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return secondStarted; }))
          throw Util::Transient("the lane's next task did not start meanwhile");
      });
  Lwt::Promise<void> second = Workers::run(1, [&] {
    {
      std::lock_guard lock(m);
      secondStarted = true;
      secondSawFirstOver = firstInLaneOver;
    }
    cv.notify_all();
  });
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run_until_resolved(first); }), "(no error)");
  Lwt_unix::run_until_resolved(second);
  EXPECT_TRUE(secondSawFirstOver) << "the lane's next task started before the lane part of the one before was over";
}

// Four tasks that each wait for all four to have started, and for a timer the loop
// fires meanwhile, finish only when they run side by side off the loop's thread.
TEST(Workers, TasksRunSideBySideWhileTheLoopGoesOn) {
  if (Workers::processors() < 5) GTEST_SKIP() << "fewer than five processors: no four workers beside the loop";
  WorkerLimit limit(5);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool timerFired = false;
  std::vector<Lwt::Promise<bool>> ps;
  for (int i = 0; i < 4; ++i)
    ps.push_back(Workers::run([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, 10s, [&] { return arrived == 4 && timerFired; });
    }));
  Lwt::Promise<void> timer = Lwt::bind(Lwt_unix::sleep_for(0.001), [&] {
    {
      std::lock_guard lock(m);
      timerFired = true;
    }
    cv.notify_all();
    return Lwt::return_();
  });
  for (auto& p : ps) EXPECT_TRUE(Lwt_unix::run_until_resolved(p));
}

// A fork while a worker runs a task waits for that task: a task that was running at
// the fork would never end in the child, and the results given after it would never
// reach the child's loop. In the child every result arrives, and new tasks run.
TEST(Workers, AForkWaitsForTheRunningTaskSoTheChildGetsEveryResult) {
  if (Workers::processors() < 2) GTEST_SKIP() << "one processor: no worker thread to fork beside";
  WorkerLimit limit(2);
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  Lwt::Promise<int> running = Workers::run([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return release; }) ? 1 : -1;
  });
  Lwt::Promise<int> behind = Workers::run([] { return 2; });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
  // Let go once the fork is (most likely) waiting for it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  });
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that hangs ends by the signal
    int first = Lwt_unix::run_until_resolved(running);
    int second = Lwt_unix::run_until_resolved(behind);
    int fresh = Lwt_unix::run_until_resolved(Workers::run([] { return 3; }));
    ::_exit(first == 1 && second == 2 && fresh == 3 ? 0 : 1);
  }
  releaser.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the child was ended by signal " + std::to_string(WTERMSIG(status)) : "wrong results");
  EXPECT_EQ(Lwt_unix::run_until_resolved(running), 1);
  EXPECT_EQ(Lwt_unix::run_until_resolved(behind), 2);
}

}  // namespace
