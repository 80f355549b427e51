// An /init of the codebase bench's tree with an instant model: the count (the scan) and then the
// Y step (the summaries job), first cold (no summaries, nothing known to the scan) and then warm
// as a new process would run it (the summaries loaded at start, the scan's memo empty, nothing
// changed). Reports each step's time and the peak resident size during each step.
//
// VELKOR_INIT_BENCH_FILES sets the tree's size (50,000 files by default, 500 in a smoke run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/memory.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/bench_project.hpp"
#include "support/bench_timing.hpp"
#include "support/bench_tree.hpp"
#include "support/program_main.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/path_patterns.hpp"
#include "velkor/utils/summaries.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::summarise_codebase;

int files_wanted() {
  if (const char* v = std::getenv("VELKOR_INIT_BENCH_FILES"); v != nullptr && *v != '\0')
    return std::max(1, std::atoi(v));
  return velkor::testing::bench_size(50000, 500);
}

double seconds_since(velkor::testing::BenchClock::time_point start) {
  return velkor::testing::us_since(start) / 1e6;
}

// The count as /init runs it, with no ignore list: the tree the application keeps.
velkor::env::CodebaseTree scan_of(const fs::path& root) {
  std::vector<std::string> unlisted;
  auto node = velkor::scan_codebase::detail::scan_tree(root, root, velkor::utils::PathPatterns(),
                                                       &unlisted);
  auto tree = std::make_shared<velkor::env::CodebaseNode>(node ? std::move(*node)
                                                               : velkor::env::CodebaseNode{});
  tree->name.clear();
  tree->unlisted = std::move(unlisted);
  return tree;
}

struct StepFigures {
  double scan_s = 0, scan_peak = 0, y_s = 0, y_peak = 0;
};

// One /init: the count, then the Y step; each step's time and the peak resident size while it
// ran (the tree and whatever the process held before included).
StepFigures one_init(velkor::env::App& app) {
  StepFigures out;
  velkor::testing::reset_peak();
  auto start = velkor::testing::BenchClock::now();
  app.codebase_structure = scan_of(app.project_root);
  out.scan_s = seconds_since(start);
  out.scan_peak = velkor::testing::peak_mib();
  velkor::testing::reset_peak();
  start = velkor::testing::BenchClock::now();
  const auto outcome = rt::run_until_complete(sc::summarise_codebase(app));
  out.y_s = seconds_since(start);
  out.y_peak = velkor::testing::peak_mib();
  app.codebase_summaries = outcome.summaries;
  if (outcome.failed > 0) std::fprintf(stderr, "shortfall: %s\n", outcome.shortfall().c_str());
  return out;
}

void report(benchmark::State& state, const std::string& prefix, const StepFigures& f) {
  state.counters[prefix + "scan_s"] = f.scan_s;
  state.counters[prefix + "scan_peak_MiB"] = f.scan_peak;
  state.counters[prefix + "y_s"] = f.y_s;
  state.counters[prefix + "y_peak_MiB"] = f.y_peak;
  state.counters[prefix + "y_over_scan_peak"] = f.scan_peak > 0 ? f.y_peak / f.scan_peak : 0;
}

void BM_InitColdThenWarm(benchmark::State& state) {
  velkor::platform::runtime::logging::set_off();
  (void)velkor::ai::llm::count_tokens("warm the ranks");
  const int files = files_wanted();
  velkor::testing::BenchTree tree(files, std::max(1, files / 20));
  const fs::path old_cwd = fs::current_path();
  // The job reads the files and the store relative to the project, as the program does.
  fs::current_path(tree.root);
  sc::detail::ScopedModelCaller instant([](const velkor::ai::llm::ModelList&, std::string prompt,
                                           velkor::ai::model_call::ModelParams) {
    return velkor::testing::instant_batch_answer(std::move(prompt));
  });
  StepFigures cold, warm;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(tree.root / ".velkor", ec);
    velkor::scan_codebase::detail::clear_memo();
    {
      velkor::testing::QuietBenchApp app(tree.root);
      cold = one_init(app);
    }
    // A new process: its memo empty, the summaries loaded as the program loads them at start.
    velkor::scan_codebase::detail::clear_memo();
    rt::trim_memory();
    velkor::testing::QuietBenchApp app(tree.root);
    app.codebase_summaries =
        std::make_shared<velkor::env::SummariesMap>(velkor::utils::load_codebase_summaries());
    warm = one_init(app);
  }
  fs::current_path(old_cwd);
  state.counters["files"] = files;
  velkor::testing::report_nproc(state);
  report(state, "cold_", cold);
  report(state, "warm_", warm);
}

BENCHMARK(BM_InitColdThenWarm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

VELKOR_BENCHMARK_MAIN()
