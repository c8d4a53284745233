// Costs of the cooperative-thread machinery as the amount of pending work grows: a
// throttle with many queued tasks, an event loop with many timers, loop turns. The
// per-item time ("per_item") must stay flat from 10 000 to 100 000.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "remote/Lwt_util.h"

namespace {

void perItem(benchmark::State& state, int64_t items) {
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// n tasks behind a throttle of limit 1: all but one wait in the queue; each finishing
// task admits the next one.
void BM_ThrottleQueuedTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto throttle = Lwt_util::make_throttle(1);
    std::vector<Lwt::Promise<int>> gates(n), results(n);
    for (int i = 0; i < n; ++i) {
      gates[i] = Lwt::wait<int>();
      results[i] = Lwt_util::run_throttled(throttle, 1, [&gates, i] { return gates[i]; });
    }
    if (throttle.queued() != static_cast<size_t>(n - 1)) state.SkipWithError("tasks not queued");
    for (int i = 0; i < n; ++i) Lwt::wakeup(gates[i], i);
    if (!results[n - 1].isResolved() || throttle.in_use() != 0) state.SkipWithError("tasks not run");
    benchmark::DoNotOptimize(results.data());
  }
  perItem(state, n);
}
BENCHMARK(BM_ThrottleQueuedTasks)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// n tasks queued behind one sleeping task, each finishing at once when admitted: one
// release admits the whole queue in turn.
void BM_ThrottleCascade(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto throttle = Lwt_util::make_throttle(1);
    Lwt::Promise<void> gate = Lwt::wait<void>();
    auto first = Lwt_util::run_throttled(throttle, 1, [&gate] { return gate; });
    std::vector<Lwt::Promise<int>> results(n);
    for (int i = 0; i < n; ++i) results[i] = Lwt_util::run_throttled(throttle, 1, [i] { return Lwt::return_(i); });
    Lwt::wakeup(gate);
    if (!results[n - 1].isResolved() || throttle.in_use() != 0) state.SkipWithError("tasks not run");
    benchmark::DoNotOptimize(results.data());
  }
  perItem(state, n);
}
BENCHMARK(BM_ThrottleCascade)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// n timers spread over two milliseconds, all pending at once, run to the last.
void BM_LoopTimers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> delay(0.0, 0.002);
  for (auto _ : state) {
    int fired = 0;
    std::vector<Lwt::Promise<void>> done;
    done.reserve(n);
    for (int i = 0; i < n; ++i)
      done.push_back(Lwt::bind(Lwt_unix::sleep_for(delay(rng)), [&fired] {
        ++fired;
        return Lwt::return_();
      }));
    Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(done)));
    if (fired != n) state.SkipWithError("timers lost");
  }
  perItem(state, n);
}
BENCHMARK(BM_LoopTimers)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// n zero-delay timers pending while a chain of n zero-delay sleeps runs: every turn
// fires one link of the chain beside the whole pending heap.
Lwt::Promise<void> chain(int n) {
  for (int i = 0; i < n; ++i) {
    Lwt::Promise<void> slept = Lwt_unix::sleep_for(0.0);
    co_await slept;
  }
}

void BM_LoopTurnsWithPendingTimers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Lwt::Promise<void>> pending;
    pending.reserve(n);
    for (int i = 0; i < n; ++i) pending.push_back(Lwt_unix::sleep_for(0.3 + i * 1e-9));
    Lwt_unix::run_until_resolved(chain(n));
    state.PauseTiming();
    // Leave the loop empty for the next round.
    Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(pending)));
    state.ResumeTiming();
  }
  perItem(state, n);
}
BENCHMARK(BM_LoopTurnsWithPendingTimers)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
