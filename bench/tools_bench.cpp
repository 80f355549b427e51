// The tool machinery: the shell policy, the shell-result text, the dispatcher's pool hop, shell
// runs, and checkpoint copies and restores.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "support/bench_project.hpp"
#include "support/program_main.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/utils/shell_command.hpp"

namespace rt = velkor::platform::runtime;
namespace ts = velkor::ai::tools::tool_support;
namespace fs = std::filesystem;
using ts::Json;

namespace {

using BenchApp = velkor::testing::QuietBenchApp;

// Appends whole chunks until the text has at least size bytes, so it can overshoot by less than
// one chunk. The chunk must not be empty, or a non-zero size is never reached.
std::string repeated(const std::string& chunk, std::size_t size) {
  std::string s;
  while (s.size() < size) s += chunk;
  return s;
}

void BM_PolicyPipelinePasses(benchmark::State& state) {
  const std::string cmd =
      "grep -rn \"TODO\" src/velkor/ai/tools/shell_policy.cpp src/velkor/core/checkpoints.cpp | "
      "sort "
      "-t: -k1,1 -k2,2n | head -n 40 && echo 'done with the search'";
  for (auto _ : state) benchmark::DoNotOptimize(ts::is_command_blocked(cmd));
}
BENCHMARK(BM_PolicyPipelinePasses)->Unit(benchmark::kMicrosecond);

void BM_PolicyAllowListMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ts::is_command_blocked("ls | xargs rm -rf"));
}
BENCHMARK(BM_PolicyAllowListMessage)->Unit(benchmark::kMicrosecond);

void BM_PolicyLargeCommand(benchmark::State& state) {
  // The argument is in KiB. The chunk is 21 bytes, so 64 gives 3121 copies (65541 bytes), and the
  // closing "wc" completes the last pipe.
  const std::string cmd =
      repeated("grep \"a b\" 'c d' x | ", static_cast<std::size_t>(state.range(0)) * 1024) + "wc";
  for (auto _ : state) benchmark::DoNotOptimize(ts::is_command_blocked(cmd));
}
BENCHMARK(BM_PolicyLargeCommand)->Arg(64)->Arg(640)->Unit(benchmark::kMillisecond);

// Other shapes of large commands, 64 KiB and ten times that: the time must grow linearly.
void BM_PolicyLargeShapes(benchmark::State& state) {
  // Shapes 1 and 3 hold no separator, so their copies lengthen the argument list of one command;
  // the others add more commands.
  static const char* const chunks[] = {"sed -n 's/[/]/x/g;p' a | ",
                                       "grep \"a b\" 'c d' \\e ",
                                       "x;y ",
                                       "sed -e p -e 1d ",
                                       "cd src && cat ../a/./b/../c.txt && ",
                                       "find . -name '*.c' -newer a -print | "};
  const std::string cmd =
      repeated(chunks[state.range(0)], static_cast<std::size_t>(state.range(1)) * 1024) + "wc";
  // The arguments show just the index, so the label carries the shape itself.
  state.SetLabel(chunks[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(ts::is_command_blocked(cmd));
}
// Runs 6 shapes at 2 sizes, 12 in all; a new chunk is measured once its index is listed here.
BENCHMARK(BM_PolicyLargeShapes)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64, 640}})
    ->Unit(benchmark::kMillisecond);

void BM_ProcessShellOutput(benchmark::State& state) {
  BenchApp app;
  velkor::env::register_app(&app);
  Json record = Json::object();
  record["command"] = "ls";
  // Both inputs are exactly 1 MiB: argument 0 is ASCII, argument 1 is 524288 two-byte UTF-8
  // characters.
  record["stdout"] = state.range(0) ? repeated("\xc3\xa9", 1 << 20) : std::string(1 << 20, 'a');
  record["stderr"] = "";
  record["returncode"] = 0;
  record["error"] = false;
  record["timed_out"] = false;
  for (auto _ : state) benchmark::DoNotOptimize(ts::process_shell_output(app, record));
  // Clears the registered pointer before app goes out of scope, so it can't dangle.
  velkor::env::register_app(nullptr);
}
BENCHMARK(BM_ProcessShellOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ToolCallerMegabyte(benchmark::State& state) {
  BenchApp app;
  const ts::ToolDescriptor tool{"big", {}, ts::SyncTool([](velkor::env::App&, const Json&) {
                                  return std::string(1 << 20, 'a');
                                })};
  // The lambda captures nothing: parameters live in the coroutine's frame, while captures would
  // live in the lambda object. The time includes building the tool's 1 MiB string.
  rt::run_until_complete(
      [](benchmark::State& state, BenchApp& app, ts::ToolDescriptor tool) -> rt::Async<void> {
        while (state.KeepRunning())
          benchmark::DoNotOptimize(co_await ts::tool_caller(app, tool, Json::object()));
      }(state, app, tool));
}
BENCHMARK(BM_ToolCallerMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunShellTrue(benchmark::State& state) {
  rt::run_until_complete([](benchmark::State& state) -> rt::Async<void> {
    while (state.KeepRunning())
      benchmark::DoNotOptimize(co_await velkor::utils::run_shell_command("true"));
  }(state));
}
// Wall time counts here, since the child's work is not in this process's own CPU time.
BENCHMARK(BM_RunShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a field from matching a longer name. For "VmRSS:   2048 kB", strtod skips
    // the blanks and stops at the unit, giving 2048.
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

void BM_RunShell64MiB(benchmark::State& state) {
  // Peak growth over the resident size before the runs: the capture limit must bound it.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Writing 5 to clear_refs resets VmHWM to the current resident size, so peaks of earlier
  // benchmarks don't count. The temporary stream is flushed and closed before this read.
  const double before = status_kib("VmRSS");
  rt::run_until_complete([](benchmark::State& state) -> rt::Async<void> {
    while (state.KeepRunning()) {
      benchmark::DoNotOptimize(
          co_await velkor::utils::run_shell_command("head -c 67108864 /dev/zero"));
    }
  }(state));
  // Both readings are in KiB: 20480 before and a peak of 30720 give 10 MiB.
  state.counters["rss_growth_mib"] = (status_kib("VmHWM") - before) / 1024.0;
}
// A fixed count gives one run of three commands instead of trial runs with growing counts.
BENCHMARK(BM_RunShell64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A project in a temporary folder with a current checkpoint.
struct Project : velkor::testing::BenchProject {
  // The base is constructed first, so app can be used here.
  Project() { velkor::checkpoints::create_new_checkpoint(*app); }
};

void BM_SaveTenMiBWithAttempt(benchmark::State& state) {
  Project p;
  std::ofstream(p.root / "big.bin") << std::string(10 << 20, 'x');
  for (auto _ : state) {
    // Checkpoint and attempt are renewed with the timer stopped, so the measured part is the save
    // of the 10 MiB file.
    state.PauseTiming();
    velkor::checkpoints::create_new_checkpoint(*p.app);
    auto attempt = velkor::checkpoints::begin_attempt(*p.app);
    state.ResumeTiming();
    velkor::checkpoints::add_file_to_checkpoint(*p.app, "big.bin");
    state.PauseTiming();
    attempt.end();
    // The timer must be running again when the loop body ends, as the library stops it after the
    // last iteration.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveTenMiBWithAttempt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RevertTwoHundredFiles(benchmark::State& state) {
  Project p;
  auto attempt = velkor::checkpoints::begin_attempt(*p.app);
  // Each file is written before it is added. This setup is outside the timed loop, which then
  // reverts the same 200 files of 4096 bytes every time.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(p.root / name) << std::string(4096, 'y');
    velkor::checkpoints::add_file_to_checkpoint(*p.app, name);
  }
  for (auto _ : state) velkor::checkpoints::revert_to_checkpoint(*p.app);
}
BENCHMARK(BM_RevertTwoHundredFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELKOR_BENCHMARK_MAIN()
