// A goal's own work outside the models: reading the directives of a long goal, composing the goal
// record over a large tree, and the commit's git calls in a repository of 1,000 tracked files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/vcs/vcs.hpp"
#include "support/bench_timing.hpp"
#include "support/fake_app.hpp"
#include "support/git_repo.hpp"
#include "support/program_main.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/compose_issue.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/tree_of.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using Json = nlohmann::ordered_json;
using testing::FakeApp;
using testing::ScopedApp;
using testing::TempProject;

// About 64 KiB of goal text with `directives` directives spread through it, every kind in turn.
std::string long_goal(int directives) {
  static const std::vector<std::string> kinds = {"#file(src/a.py)", "#file-focus(src/**)",
                                                 "#focus(lib/**)",  "#ignore(**/*.min.js)",
                                                 "#thinking(HIGH)", "#llm-family(OPENAI)",
                                                 "#full-auto",      "#commit",
                                                 "#no-commit",      "#clarify",
                                                 "#no-clarify",     "#verbose",
                                                 "#yolo",           "#test",
                                                 "#no-test",        "#build",
                                                 "#no-build"};
  const std::size_t target = 64 * 1024;
  const std::string words = "Rename the helper and update every caller of it in the project. ";
  std::string text;
  // For 200 directives the gap is 65536 / 200 = 327 bytes. The count must be above zero, since it
  // is the divisor.
  const std::size_t gap = target / static_cast<std::size_t>(directives);
  for (int i = 0; i < directives; ++i) {
    // The mark is counted from the start of the text, so an overshoot does not add up from one
    // directive to the next. One sentence is 64 bytes: the first directive lands at offset 320,
    // just short of the mark at 327, and the second at 656, just past 654.
    const std::size_t until = gap * static_cast<std::size_t>(i + 1);
    while (text.size() + 20 < until) text += words;
    // The blank keeps the directive apart from the sentence after it. With 200 directives and 17
    // kinds, the first 13 kinds come up 12 times and the last four 11 times.
    text += kinds[static_cast<std::size_t>(i) % kinds.size()] + " ";
  }
  while (text.size() < target) text += words;
  return text;
}

void BM_ParseUserInput64KiB(benchmark::State& state) {
  FakeApp app;
  ScopedApp scoped(app);
  const std::string goal = long_goal(200);
  // The text ends a little over 64 KiB because whole sentences are added, so the real size is
  // reported.
  state.counters["bytes"] = static_cast<double>(goal.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(compose_issue::parse_user_input(app, goal));
    // Messages are dropped every round, or they could pile up in the application double over
    // thousands of iterations.
    app.prints.clear();
  }
}
BENCHMARK(BM_ParseUserInput64KiB)->Unit(benchmark::kMillisecond);

// 64 KiB of "#file(" that never closes: it parses or fails with the regex limit, never hangs.
void BM_ParseUnclosedFileDirective(benchmark::State& state) {
  FakeApp app;
  ScopedApp scoped(app);
  std::string goal;
  while (goal.size() < 64 * 1024) goal += "#file(";
  // Only rt::RuntimeError counts as the expected failure; an exception of another type leaves the
  // benchmark.
  int failures = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(compose_issue::parse_user_input(app, goal));
    } catch (const rt::RuntimeError&) {
      ++failures;
    }
    app.prints.clear();
  }
  // A total over the run, not an average: it equals the iteration count when every parse fails and
  // is 0 when every parse succeeds.
  state.counters["limit_errors"] = failures;
}
BENCHMARK(BM_ParseUnclosedFileDirective)->Unit(benchmark::kMillisecond);

void BM_ComposeIssue20kTree(benchmark::State& state) {
  const int files = testing::bench_smoke() ? 2000 : 20000;
  std::vector<std::string> paths;
  // A folder mod holds 20 files and a pkg 500, and every tenth file is minified: i = 549 gives
  // pkg1/mod27/file549.min.js. Even the 2,000-file tree reaches pkg3, the highest package the goal
  // names.
  for (int i = 0; i < files; ++i)
    paths.push_back("pkg" + std::to_string(i / 500) + "/mod" + std::to_string(i / 20) + "/file" +
                    std::to_string(i) + (i % 10 == 9 ? ".min.js" : ".py"));
  FakeApp app;
  ScopedApp scoped(app);
  app.codebase_structure = testing::tree_of(paths);
  const std::string goal =
      "Make the parser faster. #file(pkg1/**) #file(pkg2/**/*.py) #file(pkg3/mod1*/**) "
      "#ignore(**/*.min.js) #ignore(pkg2/mod10*/**) #ignore(**/file7*)";
  std::size_t named = 0;
  for (auto _ : state) {
    auto record = compose_issue::compose_issue(app, goal);
    // The goal and the tree stay the same, so the value of the last round stands for all of them.
    named = record->files.size();
    benchmark::DoNotOptimize(record);
    app.prints.clear();
  }
  state.counters["files_named"] = static_cast<double>(named);
}
BENCHMARK(BM_ComposeIssue20kTree)->Unit(benchmark::kMillisecond);

// A repository of 1,000 tracked files and a goal record whose 20 deltas change 18 files, add one
// and delete one.
struct CommitRepo {
  // Declaration order matters here: repo is initialised from project, and since members are
  // destroyed in reverse, scoped goes before the app it was built on and the project goes last.
  TempProject project;
  fs::path repo = project.root() / "repo";
  std::unique_ptr<FakeApp> app;
  std::unique_ptr<ScopedApp> scoped;
  std::shared_ptr<env::GoalRecord> record = std::make_shared<env::GoalRecord>();
  // The headline function that was in place before this fixture; the destructor puts it back so
  // that the replacement does not outlive the fixture.
  std::function<rt::Async<std::string>(env::App&)> saved_headline;
  int round = 0;

  CommitRepo() {
    // Comes before the first git command, so that the repository is created and committed to with
    // the isolated settings.
    testing::isolate_git(project.root());
    testing::init_repo(repo);
    // 50 files go to each of dir0 to dir19, so file137.py is in dir2. prepare() relies on this
    // layout to find the files it edits and removes.
    for (int i = 0; i < 1000; ++i) {
      const fs::path p =
          repo / ("dir" + std::to_string(i / 50)) / ("file" + std::to_string(i) + ".py");
      fs::create_directories(p.parent_path());
      TempProject::write(p, "value = " + std::to_string(i) + "\n");
    }
    testing::shell_in(repo, "git add -A && git commit -q -m base");
    app = std::make_unique<FakeApp>(repo);
    scoped = std::make_unique<ScopedApp>(*app);
    record->goal = "Change twenty files";
    record->commit = true;
    app->set_issue(record);
    app->project_config = Json::object();
    saved_headline = goal_pipeline::detail::commit_headline();
    // A fixed headline returned without waiting on anything, so the measured commit holds no time
    // spent on writing one. The lambda captures nothing, so its coroutine has no reference that
    // could dangle.
    goal_pipeline::detail::commit_headline() = [](env::App&) -> rt::Async<std::string> {
      co_return "Change twenty files";
    };
  }
  ~CommitRepo() { goal_pipeline::detail::commit_headline() = saved_headline; }

  // The working-tree changes of the next round and their deltas.
  void prepare() {
    ++round;
    Json deltas = Json::array();
    for (int i = 0; i < 18; ++i) {
      // File i * 50 is the first one in folder i: i = 3 gives dir3/file150.py.
      const std::string rel = "dir" + std::to_string(i) + "/file" + std::to_string(i * 50) + ".py";
      // The values start at 1000 in round 1 and rise by 1000 a round, while these files hold at
      // most 850 in the base commit. Each round therefore gives every one of the 18 files new
      // content to commit.
      TempProject::write(repo / rel, "value = " + std::to_string(round * 1000 + i) + "\n");
      deltas.push_back({{"filepath", rel}, {"deleted", false}, {"explanation", "New value."}});
    }
    const std::string added = "new/round" + std::to_string(round) + ".py";
    fs::create_directories((repo / added).parent_path());
    TempProject::write(repo / added, "added = True\n");
    deltas.push_back({{"filepath", added}, {"deleted", false}, {"explanation", "Added."}});
    // Takes a different file each round, file998.py in round 1 and file984.py in round 15. The
    // names stay within dir19 up to round 49, and the edits stop at dir17, so the two never meet.
    const std::string gone = "dir19/file" + std::to_string(999 - round) + ".py";
    fs::remove(repo / gone);
    deltas.push_back({{"filepath", gone}, {"deleted", true}, {"explanation", "Removed."}});
    record->deltas = deltas;
  }
};

// A git wrapper that logs each call's sub-command and its duration in microseconds.
fs::path timing_git(const fs::path& dir, const fs::path& log) {
  // The script logs the first argument that is not an option, stepping over -C and -c together
  // with their values: "-C /r -c a=b commit -m x" is logged as commit. The times are taken in
  // nanoseconds and divided by 1000. It exits with git's own status, so the caller still sees a
  // failure.
  const fs::path script = dir / "timed-git";
  TempProject::write(script,
                     "#!/bin/sh\n"
                     "s=$(date +%s%N)\n"
                     "git \"$@\"\n"
                     "rc=$?\n"
                     "e=$(date +%s%N)\n"
                     "sub=; skip=0\n"
                     "for a in \"$@\"; do\n"
                     "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                     "  case \"$a\" in -C|-c) skip=1 ;; -*) ;; *) sub=$a; break ;; esac\n"
                     "done\n"
                     "echo \"$sub $(( (e - s) / 1000 ))\" >> '" +
                         log.string() +
                         "'\n"
                         "exit $rc\n");
  // The file is run as a program, so it needs the execute bit, which a newly written file lacks.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Arg 0: the commit as it runs. Arg 1: each git call timed through a wrapper shell (which adds
// its own start-up to every call), reported as git_<sub-command>_us medians.
void BM_CommitTwentyDeltas(benchmark::State& state) {
  CommitRepo fixture;
  const bool timed = state.range(0) == 1;
  const fs::path log = fixture.project.root() / "git-times.log";
  // Switched only once the fixture is complete, so the log holds no calls from building the
  // repository.
  if (timed)
    platform::vcs::detail::set_git_program(timing_git(fixture.project.root(), log).string());
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.prepare();
    // Cleared each round so that the check after the loop sees the messages of the last commit and
    // not older ones.
    fixture.app->prints.clear();
    state.ResumeTiming();
    // The library's own timer gives only a mean, so each round is also timed here for the
    // percentiles.
    const auto start = testing::BenchClock::now();
    rt::run_until_complete(goal_pipeline::run_auto_commit(*fixture.app));
    us.push_back(testing::us_since(start));
  }
  // Put back before the checks and the early return below, because the setting is global and the
  // temporary script goes away with the fixture.
  if (timed) platform::vcs::detail::set_git_program("git");
  // empty() is tested first because back() on an empty list is undefined.
  if (fixture.app->prints.empty() ||
      fixture.app->prints.back().text.find("Changes committed") == std::string::npos)
    state.SkipWithError("the commit did not succeed");
  testing::report_percentiles(state, us);
  if (!timed) return;
  std::map<std::string, std::vector<double>> calls;
  std::ifstream in(log);
  std::string sub;
  double t = 0;
  while (in >> sub >> t) calls[sub].push_back(t);
  for (auto& [name, times] : calls) {
    std::sort(times.begin(), times.end());
    // The middle of the sorted times; with an even count it is the upper of the two, the third
    // smallest of four.
    state.counters["git_" + name + "_us"] = times[times.size() / 2];
    // Counts the calls of all rounds together: 30 over 15 rounds means two for each commit.
    state.counters["git_" + name + "_calls"] = static_cast<double>(times.size());
  }
}
// The count is fixed because every round adds a commit to the repository and uses up one file of
// dir19. A run left to choose its own count could go past the files there are to delete.
BENCHMARK(BM_CommitTwentyDeltas)->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

VELKOR_BENCHMARK_MAIN()
