// The goal's outcome over its checks: each check passing, failing after its repair, with a repair
// that failed, or disabled, under each commit mode. The real pipeline, check stage drivers, commit
// stage (in a real git repository) and goal-file run; the earlier stages and the check workers are
// stand-ins.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/approved_commands.hpp"
#include "support/fake_app.hpp"
#include "support/git_repo.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/run_goal_file.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace gp = velkor::goal_pipeline;
namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using velkor::testing::shell_in;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// How the varied check ends: its worker returns a pass, returns a failure, throws after changing a
// file, or does no work because the check is off.
enum class Check { PASSES, FAILS_AFTER_REPAIR, REPAIR_FAILS, DISABLED };
// Where the wish to commit comes from: AUTO sets auto_commit in the project config, EXPLICIT sets
// the commit flag on the goal record, NONE sets neither.
enum class Commit { AUTO, EXPLICIT, NONE };

const char* name_of(Check c) {
  switch (c) {
    case Check::PASSES:
      return "passes";
    case Check::FAILS_AFTER_REPAIR:
      return "fails after its repair";
    case Check::REPAIR_FAILS:
      return "repair fails";
    case Check::DISABLED:
      return "disabled";
  }
  // The switch covers the enumerators, so this is reached just for a value outside them.
  return "";
}
const char* name_of(Commit c) {
  switch (c) {
    case Commit::AUTO:
      return "auto-commit";
    case Commit::EXPLICIT:
      return "#commit";
    case Commit::NONE:
      return "no commit";
  }
  return "";
}

// One check as a stage sees it: its driver, where its switch lives, the file its repair changes.
struct Stage {
  // This name also appears in the expected failure line and on stderr, and run() uses it to choose
  // the table entry that it replaces.
  std::string check;
  // Called anew in each run, so replacing the worker on one driver leaves no trace in the next
  // run.
  gp::detail::CheckStage (*make)();
  std::string section;  // "" for the lint stage, which its worker decides
  // The three stages use different files, so the commit's file list shows which repairs ran.
  std::string repaired_file;
  std::string explanation;
};

// The order matters: the tests at the end pick their row by index, 0 for the tests, 1 for lint and
// 2 for the build.
const std::vector<Stage>& stage_rows() {
  static const std::vector<Stage> rows = {
      {"tests", &gp::detail::test_stage, "testing", "test_calc.py",
       "Changed while repairing the tests."},
      {"lint", &gp::detail::lint_stage, "", "style.cfg",
       "Changed while repairing the lint errors."},
      {"build", &gp::detail::build_stage, "building", "main.c",
       "Changed while repairing the build."},
  };
  return rows;
}

class GoalOutcome : public ::testing::Test {
 protected:
  // The repository every row starts from: four files in one commit on main.
  static const fs::path& base_repo() {
    // Built on first use and once per process. The process id in the folder's name keeps test
    // processes that run at the same time apart, and the removal clears what an earlier process
    // with the same id may have left.
    static const fs::path path = [] {
      const fs::path dir =
          fs::temp_directory_path() / ("velkor-outcome-base-" + std::to_string(::getpid()));
      fs::remove_all(dir);
      velkor::testing::isolate_git(dir);
      velkor::testing::init_repo(dir / "repo");
      // The files the goal and the repairs will write are already tracked here, so each later
      // write is a change to a known file.
      for (const char* name : {"calc.sh", "test_calc.py", "style.cfg", "main.c"})
        TempProject::write(dir / "repo" / name, "base\n");
      shell_in(dir / "repo", "git add -A && git commit -q -m base");
      return dir / "repo";
    }();
    return path;
  }
  // The parent folder is removed because the repository is a subfolder of the one that was
  // created. If no test had asked for the repository, this call would first build it and then
  // delete it.
  static void TearDownTestSuite() { fs::remove_all(base_repo().parent_path()); }

  // stages() and commit_headline() give references to state shared by the whole process. They are
  // copied here before anything is replaced, and the destructor puts the copies back so that other
  // tests see the real functions.
  GoalOutcome()
      : saved_stages_(gp::detail::stages()), saved_headline_(gp::detail::commit_headline()) {
    // A fixed headline keeps the model out of the commit stage and gives the message a known first
    // line.
    gp::detail::commit_headline() = [](env::App&) -> rt::Async<std::string> {
      co_return "Add the calculator";
    };
  }
  ~GoalOutcome() override {
    gp::detail::stages() = saved_stages_;
    gp::detail::commit_headline() = saved_headline_;
  }

  // What one run left behind, copied out of the app and the repository because both are gone when
  // run() returns.
  struct Result {
    Strings prints;
    std::vector<FakeApp::ExitRequest> exits;
    Strings stderr_lines;
    // Commits on top of the base commit. Without one, committed_files and message stay empty.
    int commits = 0;
    std::string staged;
    std::string committed_files;
    std::string message;
  };

  // One goal from a file with -x in a fresh repository; `varied` behaves as `state`, the other
  // checks pass.
  Result run(const Stage& varied, Check state, Commit commit) {
    TempProject project;
    velkor::testing::isolate_git(project.root());
    // The repository is a subfolder so that goal.txt, written beside it, does not appear among its
    // changes.
    const fs::path repo = project.root() / "repo";
    // A copy of one base repository: a row runs no git of its own before the goal.
    fs::copy(base_repo(), repo, fs::copy_options::recursive);
    // A pre-commit hook that exits with a non-zero status makes git give up the commit. It needs
    // execute permission, since git passes over a hook that is not executable.
    if (refuse_commit) {
      TempProject::write(repo / ".git/hooks/pre-commit",
                         "#!/bin/sh\necho 'no commits today'\nexit 1\n");
      fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
    }
    TempProject::write(project.root() / "goal.txt", "Add the calculator");

    FakeApp app(repo);
    ScopedApp scope(app);
    velkor::testing::set_user_id(app, "user-1");
    velkor::testing::set_id_token(app, "token");
    // The goal option holds a path to the file, not the goal's text. With exit set, the run ends
    // in an exit request whose status the tests compare.
    app.cli_options = Json{{"exit", true}, {"goal", (project.root() / "goal.txt").string()}};
    Json config = {{"testing", {{"enabled", true}, {"command", "sh t.sh"}}},
                   {"building", {{"enabled", true}, {"command", "sh b.sh"}}},
                   {"auto_commit", commit == Commit::AUTO}};
    // The lint stage has no switch in this config, so its disabled state is played by the worker
    // further down.
    if (state == Check::DISABLED && !varied.section.empty())
      config[varied.section]["enabled"] = false;
    app.project_config = config;
    // Called after the enabled switch has been changed, so that the approval is given for the
    // config the run uses.
    velkor::testing::approve_project_commands(project.root(), repo, config);

    // A reference to the live table: what is assigned here is what the pipeline calls. The commit
    // entry is not replaced, so the real commit stage runs.
    auto& t = gp::detail::stages();
    t.save_last_goal = [](env::App&, std::string_view) {};
    t.ensure_balance = [](env::App&) -> rt::Async<velkor::balance::Gate> {
      co_return velkor::balance::Gate::GO_ON;
    };
    // The record is built by hand in place of the real preparation. full_auto skips the
    // clarification step, which accounts for the first yellow line in every expected output, and
    // commit carries the explicit mode.
    t.prep_system = [&app, commit](env::App&, std::string text) -> rt::Async<void> {
      auto record = std::make_shared<env::GoalRecord>();
      record->goal = text;
      record->full_auto = true;
      record->commit = commit == Commit::EXPLICIT;
      app.set_issue(record);
      co_return;
    };
    const auto nothing = [](env::App&) -> rt::Async<void> { co_return; };
    t.run_pick_files = nothing;
    t.run_question_goal = nothing;
    t.run_plan_solution = [](env::App&, bool) -> rt::Async<void> { co_return; };
    // Changes a tracked file and enters it both as a modified file and as a delta. The delta's
    // explanation is the text expected under calc.sh in the commit message.
    t.run_implement_goal = [repo](env::App& a) -> rt::Async<void> {
      TempProject::write(repo / "calc.sh", "echo $(($1 + $2))\n");
      a.issue()->add_modified_file("calc.sh");
      a.issue()->deltas = Json::array(
          {{{"filepath", "calc.sh"}, {"deleted", false}, {"explanation", "Adds the calculator."}}});
      co_return;
    };
    t.print_explanations = [](env::App&) {};
    t.track_goal_success = [](std::optional<std::string>) {};
    t.track_goal_failure = [](std::optional<std::string>, std::string) {};
    t.format_hours_to_h_m = [](double) { return std::string("0h"); };
    t.get_dev_rate = [](env::App&) { return 100.0; };

    for (const Stage& stage : stage_rows()) {
      // Just the stage under test takes the given state, so a failure line that names another
      // check would be an error.
      const Check behaviour = stage.check == varied.check ? state : Check::PASSES;
      // The real driver with its worker exchanged: the reading of the switch and the handling of
      // the worker's result or exception remain under test.
      gp::detail::CheckStage driver = stage.make();
      driver.worker = [stage, behaviour, repo](env::App& a) -> rt::Async<env::CheckResult> {
        // The lint worker itself says that linting is off.
        if (behaviour == Check::DISABLED) co_return env::CheckResult{};
        // Every repair changes its own file, also one that does not succeed.
        TempProject::write(repo / stage.repaired_file, "repaired\n");
        a.issue()->add_modified_file(stage.repaired_file);
        // Thrown after the file was written and recorded, so an explicit commit must contain the
        // repair's change even though the repair failed.
        if (behaviour == Check::REPAIR_FAILS) throw rt::RuntimeError("repair down");
        if (behaviour == Check::FAILS_AFTER_REPAIR)
          co_return env::CheckResult::failed(stage.check + " result");
        co_return env::CheckResult::passed();
      };
      // A coroutine lambda reads its captures from the closure and not from its own frame. The
      // driver is therefore copied into the closure, and the stage table keeps that closure alive
      // while the stage runs.
      const auto entry = [driver](env::App& a) -> rt::Async<void> {
        co_await gp::detail::run_check_stage(a, driver);
      };
      if (stage.check == "tests") t.run_repair_tests = entry;
      if (stage.check == "lint") t.run_lint_check = entry;
      if (stage.check == "build") t.run_build_check = entry;
    }

    rt::run_until_complete(velkor::run_goal_file::run_goal_file(app));

    Result r;
    for (const auto& p : app.prints) r.prints.push_back(p.style + ":" + p.text);
    r.exits = app.exit_requests;
    r.stderr_lines = app.stderr_lines;
    int status = 0;
    // The count includes the base commit, so 2 means one new commit. If git fails, its output need
    // not be a number and std::stoi could throw; the status is checked first and the result is
    // then 0.
    const std::string count = shell_in(repo, "git rev-list --count HEAD", false, &status);
    r.commits = status == 0 ? std::stoi(count) - 1 : 0;
    // Empty after a successful commit; after a refused one it lists the files that were added and
    // are still waiting.
    r.staged = shell_in(repo, "git diff --cached --name-only");
    if (r.commits > 0) {
      // The empty format drops the commit's header, which leaves the file names alone.
      r.committed_files = shell_in(repo, "git show --name-only --format= HEAD");
      r.message = shell_in(repo, "git log -1 --format=%B");
    }
    return r;
  }

  void run_table(const Stage& stage);

  // The repository's pre-commit hook refuses every commit.
  bool refuse_commit = false;

  gp::detail::StageTable saved_stages_;
  std::function<rt::Async<std::string>(env::App&)> saved_headline_;
};

// Every state of `stage`'s check under every commit mode; the other checks pass.
void GoalOutcome::run_table(const Stage& stage) {
  {
    // Four states under three commit modes make twelve runs, each in its own copy of the
    // repository.
    for (Check state :
         {Check::PASSES, Check::FAILS_AFTER_REPAIR, Check::REPAIR_FAILS, Check::DISABLED}) {
      for (Commit commit : {Commit::AUTO, Commit::EXPLICIT, Commit::NONE}) {
        SCOPED_TRACE(stage.check + " " + name_of(state) + ", " + name_of(commit));
        const Result r = run(stage, state, commit);
        // A disabled check does not count as failing: the goal still ends as a success.
        const bool failing = state == Check::FAILS_AFTER_REPAIR || state == Check::REPAIR_FAILS;
        // An explicit request commits even with failing checks, while auto-commit holds back. With
        // failing tests, EXPLICIT gives one commit and AUTO gives none, and both end with status
        // 1.
        const bool committed = commit == Commit::EXPLICIT || (commit == Commit::AUTO && !failing);

        // The lines are collected in the order in which they must be printed, since the whole list
        // is compared: an extra, missing or misplaced line fails the row.
        Strings expected = {"yellow:\n#full-auto directive detected. Skipping clarification step."};
        if (state == Check::DISABLED && stage.check == "tests")
          expected.push_back("yellow:\nTesting not enabled (enable with /testing).");
        if (state == Check::DISABLED && stage.check == "build")
          expected.push_back("yellow:\nBuilding not enabled (enable with /building).");
        if (commit == Commit::AUTO && failing)
          expected.push_back("yellow:\nAuto-commit skipped: the goal has failing checks.");
        if (committed) expected.push_back("green:\nChanges committed to branch 'main'.");
        if (failing) {
          // The failure line ends with the exception's message when the repair threw, and
          // otherwise with the text of the failed result, for example "lint result".
          const std::string last =
              state == Check::REPAIR_FAILS ? "repair down" : stage.check + " result";
          expected.push_back("red:" + gp::detail::failed_check_line({stage.check, last}));
        } else {
          expected.push_back("green:\nTask completed! Keep velkoring!🤘");
        }
        EXPECT_EQ(r.prints, expected);

        if (failing) {
          EXPECT_EQ(r.stderr_lines,
                    Strings{"CLI goal finished with failing checks: " + stage.check + "."});
          EXPECT_EQ(r.exits, (std::vector<FakeApp::ExitRequest>{{1, {}}}));
        } else {
          EXPECT_EQ(r.stderr_lines, Strings{"CLI goal completed successfully."});
          EXPECT_EQ(r.exits, (std::vector<FakeApp::ExitRequest>{{0, {}}}));
        }

        EXPECT_EQ(r.commits, committed ? 1 : 0);
        // What follows reads the commit, so rows without one stop here.
        if (!committed) continue;
        // Every repair's file is in the commit, with its stage's explanation.
        Strings files = {"calc.sh"};
        for (const Stage& other : stage_rows())
          if (other.check != stage.check || state != Check::DISABLED)
            files.push_back(other.repaired_file);
        // Git lists the names sorted by path, so the expected names are sorted too: calc.sh,
        // main.c, style.cfg, test_calc.py when no check is disabled.
        std::sort(files.begin(), files.end());
        std::string listed;
        for (const auto& f : files) listed += f + "\n";
        EXPECT_EQ(r.committed_files, listed);
        // rfind from position 0 can match just at the start, so this requires the message to begin
        // with the headline and the goal's own change.
        EXPECT_EQ(r.message.rfind("Add the calculator\n\nModified files:\n  - calc.sh\n    Adds "
                                  "the calculator.\n",
                                  0),
                  0u)
            << r.message;
        for (const Stage& other : stage_rows()) {
          const bool changed = other.check != stage.check || state != Check::DISABLED;
          // Checked in both directions: the explanation is there if the stage changed its file and
          // absent if the stage was disabled.
          EXPECT_EQ(r.message.find("  - " + other.repaired_file + "\n    " + other.explanation) !=
                        std::string::npos,
                    changed)
              << r.message;
        }
      }
    }
  }
}

TEST_F(GoalOutcome, TheTests) {
  run_table(stage_rows()[0]);
}
TEST_F(GoalOutcome, TheLintCheck) {
  run_table(stage_rows()[1]);
}
TEST_F(GoalOutcome, TheBuild) {
  run_table(stage_rows()[2]);
}

}  // namespace

// A commit that was asked for and refused (here by the repository's hook) is no success with
// either commit mode: the changes stay staged, the last line says they are not committed, and
// with -x the outcome says so with status 1. A goal that asked for no commit is unchanged.
TEST_F(GoalOutcome, ARefusedCommitIsNoSuccess) {
  // Must be set before run(), which installs the hook while it prepares the repository.
  refuse_commit = true;
  for (Commit commit : {Commit::AUTO, Commit::EXPLICIT, Commit::NONE}) {
    SCOPED_TRACE(name_of(commit));
    const Result r = run(stage_rows()[0], Check::PASSES, commit);
    EXPECT_EQ(r.commits, 0);
    if (commit == Commit::NONE) {
      EXPECT_EQ(r.prints.back(), "green:\nTask completed! Keep velkoring!🤘");
      EXPECT_EQ(r.stderr_lines, Strings{"CLI goal completed successfully."});
      EXPECT_EQ(r.exits, (std::vector<FakeApp::ExitRequest>{{0, {}}}));
      // With no commit wanted the changes stay in the working tree and nothing is staged.
      EXPECT_EQ(r.staged, "");
      continue;
    }
    // The check below reads the line before the last one, so there must be at least two.
    ASSERT_GE(r.prints.size(), 2u);
    EXPECT_EQ(r.prints.back(), "yellow:Your changes have been applied but not committed.");
    EXPECT_EQ(r.prints[r.prints.size() - 2].rfind("red:\nAn error occurred while committing: ", 0),
              0u)
        << r.prints[r.prints.size() - 2];
    for (const std::string& line : r.prints)
      EXPECT_EQ(line.find("Task completed!"), std::string::npos) << line;
    EXPECT_EQ(r.stderr_lines, Strings{"CLI goal finished, but its changes were not committed."});
    EXPECT_EQ(r.exits, (std::vector<FakeApp::ExitRequest>{{1, {}}}));
    // The goal's file and the three repaired ones are staged, which shows that the refusal came
    // after they had been added.
    EXPECT_EQ(r.staged, "calc.sh\nmain.c\nstyle.cfg\ntest_calc.py\n");
  }
}
