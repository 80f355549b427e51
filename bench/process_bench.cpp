/*
 * Times starting a child process and awaiting its end, once directly and once through a shell,
 * with both benchmarks sharing one coroutine.
 */
#include <benchmark/benchmark.h>

#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace process = velkor::platform::process;
namespace rt = velkor::platform::runtime;

namespace {

rt::Async<void> run_true(benchmark::State& state, std::vector<std::string> argv) {
  while (state.KeepRunning()) {
    auto r = co_await process::run(argv);
    // SkipWithError makes the next KeepRunning return false, so a failing command ends the loop.
    if (r.returncode != 0) state.SkipWithError("the command failed");
  }
}

// A whole run: pipes, fork and exec, waiting for exit and end of output, reaping.
void BM_RunTrue(benchmark::State& state) {
  rt::run_until_complete(run_true(state, {"true"}));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gap to BM_RunTrue shows the shell's own cost.
void BM_RunShellTrue(benchmark::State& state) {
  rt::run_until_complete(run_true(state, {"/bin/sh", "-c", "true"}));
}
BENCHMARK(BM_RunShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
