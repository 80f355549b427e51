// The goal steps' prompt builders and the selection filter on a large tree: 50,000 files in
// 2,500 folders, a summary for every file, and a working set of 50 files of 20 KiB each. Then the
// five stage drivers in the pipeline's order against the in-process emulator.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/implement_goal.hpp"
#include "velkor/goal/pick_files.hpp"
#include "velkor/goal/plan_solution.hpp"
#include "velkor/goal/step_project.hpp"
#include "velkor/goal/tree_of.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// With 20 files a folder, 2,500 folders make 50,000 paths and the smaller size, 50, makes 1,000.
const int FOLDERS = testing::bench_size(2500, 50);
constexpr int FILES_PER_FOLDER = 20;
constexpr int WORKING_SET = 50;

// 50 folders share a pkg, and files 9 and 19 of each folder are minified: folder 130, file 9 gives
// src/pkg2/mod130/file9.min.js.
std::string path_of(int folder, int file) {
  return "src/pkg" + std::to_string(folder / 50) + "/mod" + std::to_string(folder) + "/file" +
         std::to_string(file) + (file % 10 == 9 ? ".min.js" : ".py");
}

// Most of the project exists only in memory, as a tree and a map of summaries; just the working
// set is written to disk. app is declared before scoped, which is built on it and so has to be
// destroyed first.
struct BigProject {
  testing::TempProject project;
  testing::FakeApp app;
  testing::ScopedApp scoped{app};
  std::shared_ptr<env::GoalRecord> issue = std::make_shared<env::GoalRecord>();
  // Kept after the tree is built because the filter benchmark draws its existing paths from it.
  std::vector<std::string> all;

  BigProject() {
    all.reserve(FOLDERS * FILES_PER_FOLDER);
    for (int d = 0; d < FOLDERS; ++d)
      for (int f = 0; f < FILES_PER_FOLDER; ++f) all.push_back(path_of(d, f));
    app.codebase_structure = testing::tree_of(all);
    auto summaries = std::make_shared<env::SummariesMap>();
    for (const auto& p : all) {
      env::SummaryEntry e;
      e.checksum = std::optional<std::string>("c");
      e.set_data(nlohmann::ordered_json{{"filepath", p},
                                        {"short_summary", "What " + p + " does, in a line."},
                                        {"summary", "A longer account of " + p + "."},
                                        {"num_lines", 400}});
      (*summaries)[p] = std::move(e);
    }
    app.codebase_summaries = summaries;
    app.project_config = nlohmann::ordered_json{{"testing", {{"command", "pytest"}}}};
    const std::string content = [] {
      // The two lines together are 58 bytes, so 354 copies are needed to pass 20 KiB, which gives
      // 20,532 bytes.
      std::string line = "def f(x):\n    return x * 2  # a line of about forty bytes\n";
      std::string text;
      while (text.size() < 20 * 1024) text += line;
      return text;
    }();
    for (int i = 0; i < WORKING_SET; ++i) {
      // Steps of seven spread the set over many folders: i = 49 gives folder 343, in pkg6. File 0
      // is never a minified one.
      const std::string p = path_of(i * 7, 0);
      fs::create_directories((project.root() / p).parent_path());
      testing::TempProject::write(project.root() / p, content);
      issue->files.push_back(p);
    }
    issue->goal = "Double every value.";
    issue->proposal = "# Plan\nChange f.";
    issue->user_lists = env::GoalRecord::UserLists{{}, {"src/**"}, {"**/*.min.js"}};
    app.set_issue(issue);
  }
};

// Built on the first call and then shared by the benchmarks that call it, so the large setup is
// paid once even when the library calls a function repeatedly. They call it before their timing
// loop. A change made to the project by one of them would be seen by the next.
BigProject& big() {
  static BigProject p;
  return p;
}

void BM_ImplementGoalPrompt(benchmark::State& state) {
  auto& p = big();
  for (auto _ : state) benchmark::DoNotOptimize(implement_goal::build_prompt(p.app));
}
BENCHMARK(BM_ImplementGoalPrompt)->Unit(benchmark::kMillisecond);

void BM_PlanSolutionPrompt(benchmark::State& state) {
  auto& p = big();
  for (auto _ : state) benchmark::DoNotOptimize(plan_solution::build_prompt(p.app, {}, {}));
}
BENCHMARK(BM_PlanSolutionPrompt)->Unit(benchmark::kMillisecond);

void BM_PickFilesPrompt(benchmark::State& state) {
  auto& p = big();
  for (auto _ : state) benchmark::DoNotOptimize(pick_files::build_prompt(p.app));
}
BENCHMARK(BM_PickFilesPrompt)->Unit(benchmark::kMillisecond);

void BM_FilterSelections(benchmark::State& state) {
  auto& p = big();
  std::vector<std::string> entries;
  // Half the entries exist and half do not. Even numbers pick a path by a stride of 37: i = 2
  // gives index 74, which is src/pkg0/mod3/file14.py. No path is picked twice at either project
  // size.
  for (int i = 0; i < 1000; ++i)
    entries.push_back(i % 2 == 0 ? p.all[static_cast<std::size_t>(i) * 37 % p.all.size()]
                                 : "missing/" + std::to_string(i));
  for (auto _ : state)
    benchmark::DoNotOptimize(goal_helpers::filter_selections(p.app.codebase_structure, entries));
}
BENCHMARK(BM_FilterSelections)->Unit(benchmark::kMillisecond);

// The drivers as the pipeline calls them, for the three-file project: a selection, one question
// round (the second asks nothing) with its restatement, a second selection, a proposal revised
// once, and the code step with three tool rounds. The application double answers at once.
void BM_DriversInPipelineOrder(benchmark::State& state) {
  namespace rt = platform::runtime;
  using Json = nlohmann::ordered_json;
  // The old sinks go first, so that the drivers' log records reach only the null sink and no
  // output is timed.
  rt::logging::remove_sinks();
  rt::logging::add_null_sink();
  testing::use_emulator();
  testing::StepProject p;
  auto& emu = testing::emulator();
  // Used twice: as the scripted answer of the code step, and as the value the goal record must
  // hold after the round.
  const Json deltas = Json::array(
      {{{"filepath", "src/greet.py"}, {"deleted", false}, {"explanation", "Greets in French."}}});
  const Json proposal = {
      {"text", "# Plan\nSay Bonjour."}, {"files", {"src/greet.py"}}, {"dev_time", 2}};
  std::vector<double> us;
  // Each driver's own time, reported as its p50.
  std::vector<std::vector<double>> steps(5);
  for (auto _ : state) {
    state.PauseTiming();
    // Every round starts from an empty emulator, so the user and the model lanes below have to be
    // added again. Their steps are used up as the drivers run.
    testing::reset_emulator();
    const Json user = emu.add_user({{"email", "steps@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(p.app, user["id_token"].get<std::string>());
    velkor::testing::set_user_id(p.app, user["uid"].get<std::string>());
    // File selection runs twice in a round but has one scripted step, so the last step has to
    // repeat.
    emu.add_model_lane({{"match", {{"format", "Selections"}}},
                        {"then", "repeat_last"},
                        {"steps", {{{"structured", {{"files", {"src/greet.py"}}}}}}}});
    // The first answer asks one question and the second an empty list, which ends the questions.
    emu.add_model_lane({{"match", {{"format", "Questions"}}},
                        {"steps",
                         {{{"structured", {{"questions", {"French? (yes/no)"}}}}},
                          {{"structured", {{"questions", Json::array()}}}}}}});
    emu.add_model_lane({{"match", {{"format", "ClarifiedGoal"}}},
                        {"steps", {{{"structured", {{"clarified_goal", "Say Bonjour."}}}}}}});
    // The proposal is asked for again after the feedback, and the same text serves both times.
    emu.add_model_lane({{"match", {{"format", "Proposal"}}},
                        {"then", "repeat_last"},
                        {"steps", {{{"structured", proposal}}}}});
    // The code step views the file, patches it and views it again, one tool call a round, and then
    // returns the deltas as its final answer.
    emu.add_model_lane(
        {{"match", {{"format", "GoalDeltas"}}},
         {"steps",
          {{{"tool_calls",
             {{{"name", "view_file"}, {"arguments", {{"filepath", "src/greet.py"}}}}}}},
           {{"tool_calls",
             {{{"name", "patch_file"},
               {"arguments",
                {{"filepath", "src/greet.py"},
                 {"old_string", "Hello"},
                 {"new_string", "Bonjour"}}}}}}},
           {{"tool_calls",
             {{{"name", "view_file"}, {"arguments", {{"filepath", "src/greet.py"}}}}}}},
           {{"structured", {{"deltas", deltas}}}}}}});
    // The patch of the round before turned Hello into Bonjour, so the file is written afresh;
    // otherwise the patch would not find its old text.
    testing::TempProject::write(p.project.root() / "src/greet.py",
                                "def greet():\n    return 'Hello'\n");
    // A new record each round, so no files, proposal or deltas carry over. It has to be handed to
    // the application again because the pointer has changed.
    p.issue = std::make_shared<env::GoalRecord>();
    p.issue->goal = "Greet in French.";
    p.issue->user_lists = env::GoalRecord::UserLists{{}, {"**"}, {}};
    p.app.set_issue(p.issue);
    p.app.prints.clear();
    p.app.entries.clear();
    // The question, the closing "anything else" question, and the proposal's feedback.
    p.app.answers = {"yes", "no", "Keep it short."};
    // The "n" turns down the first proposal, which leads to the feedback above, and the "y"
    // accepts the revised one.
    p.app.choices = {"n", "y"};
    state.ResumeTiming();
    const auto start = testing::BenchClock::now();
    // A step that waits for an answer the script lacks would hang: give up after 60 s.
    rt::run_until_complete(rt::wait_for(
        [&]() -> rt::Async<void> {
          // The coroutine uses the captures of a temporary lambda, which lives until the end of
          // the whole run_until_complete statement. Keeping the task and running it in a later
          // statement would leave those captures dangling.
          auto lap = testing::BenchClock::now();
          const auto split = [&](std::size_t step) {
            steps[step].push_back(testing::us_since(lap));
            // The clock restarts after the sample is stored, so the cost of storing it is not
            // charged to the next driver.
            lap = testing::BenchClock::now();
          };
          // The drivers share the record in p.app, so their order is part of the scenario: the
          // second selection follows the restated goal, and the code step follows the accepted
          // proposal.
          co_await goal_pipeline::run_pick_files(p.app);
          split(0);
          co_await goal_pipeline::run_question_goal(p.app);
          split(1);
          co_await goal_pipeline::run_pick_files(p.app);
          split(2);
          co_await goal_pipeline::run_plan_solution(p.app);
          split(3);
          co_await goal_pipeline::run_implement_goal(p.app);
          split(4);
        }(),
        60.0));
    us.push_back(testing::us_since(start));
    // Guards against timing a run that went wrong part way. SkipWithError() does not leave the
    // loop by itself, hence the break.
    if (p.issue->deltas != deltas) {
      state.SkipWithError("the code step stored no deltas");
      break;
    }
  }
  testing::report_percentiles(state, us);
  // The order must match the numbers passed to split(), since a name is paired with its samples by
  // position alone.
  const char* const names[] = {"pick_files_us", "question_goal_us", "pick_files_again_us",
                               "plan_solution_us", "implement_goal_us"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A driver without samples gets no counter; reading the middle of an empty list would be out
    // of bounds.
    if (steps[i].empty()) continue;
    std::sort(steps[i].begin(), steps[i].end());
    state.counters[names[i]] = steps[i][steps[i].size() / 2];
  }
}
BENCHMARK(BM_DriversInPipelineOrder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

VELKOR_BENCHMARK_MAIN()
