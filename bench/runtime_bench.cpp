// Event-loop costs: task start + join, future completion + resume, to_thread round trip.
#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"

namespace rt = velkor::platform::runtime;

static void BM_TaskStartJoin(benchmark::State& state) {
  // The state comes in as a parameter, so the coroutine needs nothing from the closure.
  rt::run_until_complete([](benchmark::State& st) -> rt::Async<void> {
    for (auto _ : st) {
      auto t = rt::spawn([]() -> rt::Async<int> { co_return 1; }());
      // Joining inside the loop means one spawned task at a time, so its start and join are the
      // whole iteration.
      benchmark::DoNotOptimize(co_await t.join());
    }
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskStartJoin);

static void BM_FutureCompleteResume(benchmark::State& state) {
  rt::run_until_complete([](benchmark::State& st) -> rt::Async<void> {
    for (auto _ : st) {
      rt::Future<int> f;
      // The callback holds a copy of f, and a result set through the copy completes the wait on
      // the original.
      rt::post_to_loop([f]() mutable { f.set_result(2); });
      benchmark::DoNotOptimize(co_await f.wait());
    }
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FutureCompleteResume);

static void BM_ToThreadRoundTrip(benchmark::State& state) {
  rt::run_until_complete([](benchmark::State& st) -> rt::Async<void> {
    for (auto _ : st) benchmark::DoNotOptimize(co_await rt::to_thread([] { return 3; }));
  }(state));
  state.SetItemsProcessed(state.iterations());
}
// Real time, as the main thread's CPU time misses work done on the other thread.
BENCHMARK(BM_ToThreadRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
