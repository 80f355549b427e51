#pragma once
// What the benchmarks share: microsecond samples, the p50 and p99 counters, and timing awaited
// calls one after the other on the loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace velkor::testing {

using BenchClock = std::chrono::steady_clock;

// Set by the `bench` ctest smoke runs (VELKOR_BENCH_SMOKE=1): fixtures shrink so a sanitizer
// build gets through every benchmark once in seconds.
inline bool bench_smoke() {
  const char* v = std::getenv("VELKOR_BENCH_SMOKE");
  return v != nullptr && *v != '\0' && *v != '0';
}

// `full` normally, `smoke` in a smoke run.
template <typename T>
T bench_size(T full, T smoke) {
  return bench_smoke() ? smoke : full;
}

inline double us_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::micro>(BenchClock::now() - start).count();
}

// The counter nproc: the CPUs this process may run on, as `nproc` counts them under taskset.
inline void report_nproc(benchmark::State& state) {
  state.counters["nproc"] = static_cast<double>(platform::runtime::usable_cpus());
}

// Sets the counters p50_us and p99_us; sorts the samples.
inline void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The p50 and p99 counters and the machine's core count (nproc).
inline void report_with_nproc(benchmark::State& state, std::vector<double>& us) {
  report_nproc(state);
  report_percentiles(state, us);
}

// Times each awaited call() of the benchmark loop; returns the samples in microseconds.
template <typename Call>
std::vector<double> time_awaited_calls(benchmark::State& state, Call call) {
  std::vector<double> us;
  platform::runtime::run_until_complete([&]() -> platform::runtime::Async<void> {
    for (auto _ : state) {
      const auto start = BenchClock::now();
      auto result = co_await call();
      us.push_back(us_since(start));
      benchmark::DoNotOptimize(result);
    }
  }());
  return us;
}

}  // namespace velkor::testing
