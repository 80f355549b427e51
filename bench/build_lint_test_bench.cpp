// The test, lint and build modules: prompt building from large run results, the lint stage's
// deterministic runs beside one bare shell run, and a test repair over 20 failing tests beside one
// model call, against the in-process backend emulator (requests recorded). The logger is silent.
// p50 and p99 are reported as counters (microseconds), with the CPUs the process may use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/bench_session.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/checks/build_check.hpp"
#include "velkor/checks/find_failing_tests.hpp"
#include "velkor/checks/lint_check.hpp"
#include "velkor/checks/repair_tests.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace rt = velkor::platform::runtime;
namespace logging = velkor::platform::runtime::logging;
namespace utils = velkor::utils;
using Json = nlohmann::ordered_json;
using Clock = velkor::testing::BenchClock;
using velkor::testing::us_since;

namespace {

using velkor::testing::report_with_nproc;

// A temporary project with a signed-in application, a goal record with one changed file and its
// checkpoint, the emulator's lanes cleared. One per process.
struct Project {
  velkor::testing::TempProject dir;
  velkor::testing::SignedInBench session{Json{{"uid", "bench"}}};
  velkor::testing::FakeApp& app = session.app;
  velkor::testing::ScopedApp scoped{app};
  std::shared_ptr<velkor::env::GoalRecord> record = std::make_shared<velkor::env::GoalRecord>();
  Project() {
    logging::remove_sinks();
    record->goal = "Make the numbers right";
    record->deltas = Json::parse(
        R"([{"filepath": "calc.sh", "deleted": false, "explanation": "Rewrote add."}])");
    record->add_modified_file("calc.sh");
    app.set_issue(record);
    velkor::checkpoints::create_new_checkpoint(app);
  }
  static Project& get() {
    static Project p;
    return p;
  }
  // Drops what the last benchmark left: prints, lanes and recorded requests.
  void fresh() {
    app.prints.clear();
    app.styled.clear();
    app.entries.clear();
    velkor::testing::emulator().clear_model_lanes();
    velkor::testing::emulator().clear_requests();
  }
};

// A failed run whose stdout is `size` bytes of `unit` repeated.
utils::ShellResult big_result(const std::string& unit, std::size_t size) {
  utils::ShellResult r;
  r.command = "sh run_tests.sh";
  r.stdout_text.reserve(size);
  while (r.stdout_text.size() + unit.size() <= size) r.stdout_text += unit;
  r.returncode = 1;
  return r;
}

const std::string ASCII_UNIT = "FAIL run_tests.sh::test_x: expected 5, got 6\n";
const std::string TWO_BYTE_UNIT = "\xc3\xa9";  // é

// Args: 0 = 1 MiB ASCII, 1 = 1 MiB of two-byte characters, 2 = 8 MiB ASCII.
utils::ShellResult result_for(std::int64_t arg) {
  if (arg == 1) return big_result(TWO_BYTE_UNIT, 1 << 20);
  return big_result(ASCII_UNIT, arg == 2 ? 8u << 20 : 1u << 20);
}

void BM_FailingTestsPrompt(benchmark::State& state) {
  Project::get();
  const auto result = result_for(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto prompt = velkor::find_failing_tests::build_prompt("sh run_tests.sh", result, true,
                                                           Project::get().record);
    us.push_back(us_since(start));
    benchmark::DoNotOptimize(prompt);
  }
  report_with_nproc(state, us);
}
BENCHMARK(BM_FailingTestsPrompt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BuildPrompt(benchmark::State& state) {
  Project::get();
  const auto result = result_for(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto prompt = velkor::build_check::build_prompt("make", result);
    us.push_back(us_since(start));
    benchmark::DoNotOptimize(prompt);
  }
  report_with_nproc(state, us);
}
BENCHMARK(BM_BuildPrompt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LintPrompt1000Files(benchmark::State& state) {
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) files.push_back("src/module_" + std::to_string(i) + "/file.py");
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto prompt = velkor::lint_check::build_prompt("ruff check .", "ruff check --fix .", files);
    us.push_back(us_since(start));
    benchmark::DoNotOptimize(prompt);
  }
  report_with_nproc(state, us);
}
BENCHMARK(BM_LintPrompt1000Files)->Unit(benchmark::kMicrosecond);

// The reference for the lint stage: one bare run of `true`.
void BM_RunShellTrue(benchmark::State& state) {
  Project::get();
  std::vector<double> us;
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      auto r = co_await utils::run_shell_command("true");
      us.push_back(us_since(start));
      benchmark::DoNotOptimize(r);
    }
  }());
  report_with_nproc(state, us);
}
BENCHMARK(BM_RunShellTrue)->Unit(benchmark::kMicrosecond);

// Arg 0: the first check is `true`. Arg 1: check fails, fix `true`, check passes (three runs).
// The three runs stay shell built-ins, like `true`: an external fixer (`touch`) would add its own
// program start (about 1.4 ms here) to what is measured.
void BM_LintCheck(benchmark::State& state) {
  auto& p = Project::get();
  p.fresh();
  const bool three_runs = state.range(0) == 1;
  p.app.project_config =
      three_runs
          ? Json{{"linting", {{"enabled", true}, {"check", "test -e fixed"}, {"fix", ": > fixed"}}}}
          : Json{{"linting", {{"enabled", true}, {"check", "true"}}}};
  std::vector<double> us;
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      std::filesystem::remove("fixed");
      p.app.prints.clear();
      const auto start = Clock::now();
      co_await velkor::lint_check::lint_check(p.app);
      us.push_back(us_since(start));
    }
  }());
  report_with_nproc(state, us);
}
BENCHMARK(BM_LintCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The reference for the repair: one ask_model call with the repair's tools and an immediate plain
// answer.
void BM_AskModelImmediate(benchmark::State& state) {
  auto& p = Project::get();
  p.fresh();
  velkor::testing::emulator().add_model_lane({{"match", {{"prompt_contains", "BENCH-ASK"}}},
                                              {"steps", {{{"text", "PASSED"}, {"times", 0}}}}});
  const auto models = velkor::ai::llm::get_llm_models(velkor::enums::LlmPurpose::REPAIR_TESTS);
  std::vector<double> us;
  std::int64_t failed = 0;
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      velkor::ai::model_call::ModelParams params;
      params.tools =
          std::vector<std::string>{"fetch_summaries", "view_file",       "patch_file", "save_file",
                                   "remove_file",     "pattern_replace", "open_shell"};
      const auto start = Clock::now();
      try {
        auto r = co_await velkor::ai::ask_model::ask_model(models, "BENCH-ASK", std::move(params));
        benchmark::DoNotOptimize(r);
      } catch (const std::exception&) {
        ++failed;  // the families without their tool loops refuse a call with tools
      }
      us.push_back(us_since(start));
      velkor::testing::emulator().clear_requests();
    }
  }());
  report_with_nproc(state, us);
  state.counters["failed_calls"] = static_cast<double>(failed);
}
BENCHMARK(BM_AskModelImmediate)->Unit(benchmark::kMicrosecond);

// repair_tests over 20 failing tests, the failing-test step and every repair answered at once.
void BM_RepairTests20(benchmark::State& state) {
  auto& p = Project::get();
  p.fresh();
  p.app.project_config = Json{{"testing", {{"command", "false"}}}};
  Json tests = Json::array();
  for (int i = 0; i < 20; ++i)
    tests.push_back({{"test_id", "t.sh::test_" + std::to_string(i)}, {"why_failed", "no"}});
  auto& emu = velkor::testing::emulator();
  emu.add_model_lane({{"match", {{"format", "FailedTestList"}}},
                      {"steps", {{{"structured", {{"tests", tests}}}, {"times", 0}}}}});
  emu.add_model_lane({{"match", {{"prompt_contains", "Your task is to fix the following test:"}}},
                      {"steps", {{{"text", "PASSED"}, {"times", 0}}}}});
  std::vector<double> us;
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      p.app.entries.clear();
      const auto start = Clock::now();
      co_await velkor::repair_tests::repair_tests(p.app);
      us.push_back(us_since(start));
      emu.clear_requests();
    }
  }());
  report_with_nproc(state, us);
  state.counters["status_lines"] =
      static_cast<double>(p.app.styled.size()) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_RepairTests20)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
