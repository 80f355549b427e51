// Linting with real commands in small projects and the emulator's scripted models.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/approved_commands.hpp"
#include "support/cancel.hpp"
#include "support/error_of.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/checks/build_lint_test_emulator.hpp"
#include "velkor/checks/lint_check.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace lc = velkor::lint_check;
namespace llm = velkor::ai::llm;
using velkor::enums::LlmFamily;
using velkor::enums::LlmPurpose;
using velkor::enums::ThinkingLevel;
using velkor::testing::BltJson;
using velkor::testing::emulator;
using velkor::testing::FakeApp;
using velkor::testing::TempProject;

// Taken from the checked code's own constant, so rewording the message does not break these tests.
const std::string PASS = std::string(lc::LINTING_PASS_MSG);

// The usual order in a test is prepare, use_linting, lint_lane when the model is expected, then
// run: the check does nothing without a record that has modified files, and the commands and the
// scripted replies must be in place before it starts. What it printed and returned is read
// afterwards from prints() and result.
class LintCheck : public velkor::testing::SignedInProject {
 protected:
  // The configuration, its commands approved as the user would (the model re-runs them).
  void use_linting(const BltJson& section) {
    // The whole configuration is replaced, so nothing of an earlier section stays. The approval
    // comes second because it reads the commands from the configuration just stored.
    app.project_config = BltJson{{"linting", section}};
    velkor::testing::approve_project_commands(project.root(), app.project_root,
                                              *app.project_config);
  }
  // The goal record as after code writing: calc.sh changed, the stage's checkpoint made.
  std::shared_ptr<velkor::env::GoalRecord> prepare(const std::vector<std::string>& files = {
                                                       "calc.sh"}) {
    return checkpointed_record(files);
  }
  void lint_lane(const std::string& check_cmd, const BltJson& steps) {
    // check_cmd goes between the backticks as it stands, so a test whose configured command has
    // blanks around it passes the trimmed text here.
    prompt_lane("  - Lint check: `" + check_cmd + "`", steps);
  }
  // An exception from the check leaves this method before the assignment, so result then still
  // holds its earlier value.
  void run() { result = rt::run_until_complete(lc::lint_check(app)); }
  velkor::env::CheckResult result;
  std::vector<FakeApp::Print> prints() const { return app.prints; }
  std::string read(const char* name) const { return TempProject::read(project.root() / name); }
};

TEST_F(LintCheck, Gates) {
  struct Row {
    const char* name;
    // A configuration that was never loaded and one that is an empty object both have to end in
    // the "not enabled" line.
    std::optional<BltJson> config;  // nullopt: never loaded
    bool record;
    bool modified;
    std::vector<FakeApp::Print> prints;
  };
  const std::vector<FakeApp::Print> off = {
      {"\nLinting not enabled (enable with /linting).", "yellow"}};
  const std::vector<FakeApp::Print> no_check = {{"\nLinting command not specified.", "yellow"}};
  // Both commands leave a file behind, so a gate that lets one through is seen on disk, whatever
  // was printed.
  const BltJson on_check = {{"enabled", true}, {"check", "touch ran"}, {"fix", "touch fixed"}};
  // The enabled value is judged by truthiness: 0 switches linting off, while "yes" gets as far as
  // the next gate. A check made of a blank, a tab and an em space (U+2003) counts as not
  // specified. Having no modified files or no record ends the check without a word.
  const Row rows[] = {
      {"never loaded", std::nullopt, true, true, off},
      {"absent section", BltJson::object(), true, true, off},
      {"enabled false", BltJson{{"linting", {{"enabled", false}, {"check", "touch ran"}}}}, true,
       true, off},
      {"enabled 0", BltJson{{"linting", {{"enabled", 0}, {"check", "touch ran"}}}}, true, true,
       off},
      {"no enabled", BltJson{{"linting", {{"check", "touch ran"}}}}, true, true, off},
      {"no check", BltJson{{"linting", {{"enabled", true}, {"fix", "touch fixed"}}}}, true, true,
       no_check},
      {"blank check", BltJson{{"linting", {{"enabled", "yes"}, {"check", " \t\u2003"}}}}, true,
       true, no_check},
      {"no modified files", BltJson{{"linting", on_check}}, true, false, {}},
      {"no record", BltJson{{"linting", on_check}}, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.prints.clear();
    // The configuration is set directly, without approving its commands, since none of these rows
    // may get as far as running one.
    app.project_config = row.config;
    // The app is shared by all rows, and the last one needs the record of the row before to be
    // gone.
    app.set_issue(nullptr);
    if (row.record) {
      auto record = make_record();
      if (row.modified) record->add_modified_file("calc.sh");
    }
    run();
    EXPECT_EQ(app.prints, row.prints);
    EXPECT_EQ(result, velkor::env::CheckResult{});  // not run
    EXPECT_FALSE(fs::exists(project.root() / "ran"));
    EXPECT_FALSE(fs::exists(project.root() / "fixed"));
  }
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(LintCheck, ConfigurationOfTheWrongShapeReachesTheCaller) {
  prepare();
  // The check command is fine here; a wrong type in the fix entry alone is enough to raise the
  // error.
  use_linting({{"enabled", true}, {"check", "sh lint.sh"}, {"fix", 3}});
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration key 'linting.fix' is not text");
  // An absent section means linting is off, as Gates shows, but a section of the wrong type is an
  // error and must not be taken for "off".
  app.project_config = BltJson{{"linting", true}};
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration key 'linting' is not an object");
}

TEST_F(LintCheck, FirstCheckPasses) {
  velkor::testing::copy_fixture("counters", project.root());
  // This line decides the outcome: with an entry already in calls.log the first check passes,
  // while in the next test, which has none, the first check fails and the second passes.
  TempProject::write(project.root() / "calls.log", "earlier\n");
  prepare();
  // The blanks around the command also show that it runs after trimming.
  use_linting({{"enabled", true}, {"check", " sh check.sh "}, {"fix", "sh fix.sh"}});
  run();
  EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{PASS, "green"}}));
  // Exactly one "check" was added, so the check did not run again after passing.
  EXPECT_EQ(read("calls.log"), "earlier\ncheck\n");
  EXPECT_FALSE(fs::exists(project.root() / "fix.log"));
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(LintCheck, FailingFixIsFollowedByTheSecondCheck) {
  velkor::testing::copy_fixture("counters", project.root());
  prepare();
  use_linting({{"enabled", 1}, {"check", "sh check.sh"}, {"fix", "sh fix.sh"}});
  run();
  EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{PASS, "green"}}));
  EXPECT_EQ(result, velkor::env::CheckResult::passed());
  // check, fix (after one check), check.
  EXPECT_EQ(read("calls.log"), "check\ncheck\n");
  // calls.log alone shows two checks but not where the fix ran; the 1 written by the fix places it
  // between them.
  EXPECT_EQ(read("fix.log"), "1\n");
  // Since the second check passed, the repair by the model must not have been tried.
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(LintCheck, RunsThatFailToRunStopWithTheirLine) {
  struct Row {
    const char* name;
    BltJson section;
    std::string line;
    std::string last_result;
  };
  // The rows stop at the three commands in turn. In the third, the file "fixed" tells the two
  // checks apart: the first finds no file and fails, the fix creates it, and the second then
  // sleeps until the time-out.
  const Row rows[] = {
      {"first check",
       {{"enabled", true}, {"check", "sleep 30"}, {"fix", "touch fixed"}},
       "\nLinting command failed or timed out.",
       "the lint command failed or timed out."},
      {"fix",
       {{"enabled", true}, {"check", "false"}, {"fix", "sleep 30"}},
       "\nLinting fix command failed or timed out.",
       "the lint fix command failed or timed out."},
      {"second check",
       {{"enabled", true},
        {"check", "if [ -e fixed ]; then sleep 30; else false; fi"},
        {"fix", "touch fixed"}},
       "\nLinting command failed or timed out.",
       "the lint command failed or timed out."},
  };
  // One second is far below the thirty the commands sleep, so the limit is what ends them.
  velkor::testing::ScopedEnvVar timeout("VELKOR_PROJECT_COMMAND_TIMEOUT", "1");
  // The settings are reloaded because the variable has just changed; the check must see the new
  // limit.
  velkor::env::detail::reload_backend_settings();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The third row's check would sleep at once if this file were there, and the row would then
    // stop at the first check.
    fs::remove(project.root() / "fixed");
    app.prints.clear();
    prepare();
    use_linting(row.section);
    const auto start = std::chrono::steady_clock::now();
    run();
    // Twenty seconds is well above the limit and below the sleep, so waiting for a command to end
    // by itself fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{row.line, "red"}}));
    // The printed line and the stored reason are worded differently, so a row carries both.
    EXPECT_EQ(result, velkor::env::CheckResult::failed(row.last_result));
  }
  EXPECT_EQ(model_request_count(), 0u);
  // The reload happens while the variable is unset, so the limit of one second does not stay
  // loaded for the tests that follow.
  velkor::testing::ScopedEnvVar unset("VELKOR_PROJECT_COMMAND_TIMEOUT", std::nullopt);
  velkor::env::detail::reload_backend_settings();
}

TEST_F(LintCheck, BadTimeOutSettingReachesTheCaller) {
  velkor::testing::ScopedEnvVar timeout("VELKOR_PROJECT_COMMAND_TIMEOUT", "abc");
  // Loading the unusable value must not throw yet; the error is expected from run() below, where
  // the caller of the check sees it.
  velkor::env::detail::reload_backend_settings();
  prepare();
  use_linting({{"enabled", true}, {"check", "touch ran"}});
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "VELKOR_PROJECT_COMMAND_TIMEOUT must be a positive number of seconds, not 'abc'");
  // The time-out is read before the command is started, so a bad value leaves no trace of a run.
  EXPECT_FALSE(fs::exists(project.root() / "ran"));
  EXPECT_TRUE(app.prints.empty());
  velkor::testing::ScopedEnvVar unset("VELKOR_PROJECT_COMMAND_TIMEOUT", std::nullopt);
  velkor::env::detail::reload_backend_settings();
}

TEST_F(LintCheck, CancellationStopsTheCheckGroup) {
  prepare();
  // The shell writes its own process id, which the test later uses as the id of the process group;
  // this needs the command to be started as the leader of its own group.
  use_linting({{"enabled", true}, {"check", "echo $$ > pid.txt; sleep 30"}});
  const auto start = std::chrono::steady_clock::now();
  // The lambda is a coroutine that captures by reference. Its closure lives to the end of this
  // full expression, which is long enough because run_until_complete returns only when the
  // coroutine is done.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(lc::lint_check(app));
    // Waits up to 1000 times 0.01 seconds, about ten seconds, for the command to start; cancelling
    // earlier would not test a running process.
    for (int i = 0; i < 1000 && !fs::exists(project.root() / "pid.txt"); ++i)
      co_await rt::sleep(0.01);
    // The redirection creates pid.txt before echo writes to it, so the file can exist and still be
    // empty. The pause gives the shell time to write the id and start sleeping.
    co_await rt::sleep(0.1);
    task.cancel();
    // The limit makes a cancellation that never takes effect fail the test instead of blocking it.
    const bool cancelled = co_await rt::wait_for(velkor::testing::ends_cancelled(task), 10);
    EXPECT_TRUE(cancelled);
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const pid_t group = std::stoi(read("pid.txt"));
  // The whole group is checked and not just the shell, since the sleep may be a child that
  // outlives it.
  EXPECT_TRUE(velkor::testing::group_gone(group));
  // A cancelled check is not a failed one, so no failure line may appear.
  EXPECT_TRUE(app.prints.empty());
}

// ---- the model step, through the tool loops ----

TEST_F(LintCheck, NoFixCommandGoesStraightToTheModel) {
  // The null value stands for a section without the fix key, the other for a command of blanks;
  // both must count as having no fix.
  for (const BltJson& fix : {BltJson(nullptr), BltJson("   ")}) {
    SCOPED_TRACE(fix.dump());
    velkor::testing::copy_fixture("counters", project.root());
    // Lines left by the first round would let the first check of the second round pass, and the
    // model would not be asked.
    fs::remove(project.root() / "calls.log");
    app.prints.clear();
    // Clearing the requests keeps those of the first round from satisfying the count at the end of
    // the second.
    emulator().clear_requests();
    prepare();
    BltJson section = {{"enabled", true}, {"check", "sh check.sh"}};
    if (!fix.is_null()) section["fix"] = fix;
    use_linting(section);
    // The scripted model edits nothing. The check passes after it because it is then the second
    // call in calls.log.
    lint_lane("sh check.sh", {{{"text", "SUCCESS"}}});
    run();
    EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{PASS, "green"}}));
    // The check, and once more after the repair.
    EXPECT_EQ(read("calls.log"), "check\ncheck\n");
    EXPECT_FALSE(fs::exists(project.root() / "fix.log"));
    EXPECT_GE(model_request_count(), 1u);
  }
}

TEST_F(LintCheck, LintProjectRepairedByTheModel) {
  velkor::testing::copy_fixture("lint", project.root());
  prepare({"calc.sh"});
  use_linting({{"enabled", true}, {"check", "\u00a0sh lint.sh\u2003"}, {"fix", "sh fix.sh"}});
  lint_lane("sh lint.sh",
            {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "calc.sh"}}}}}}},
             {{"tool_calls",
               {{{"name", "patch_file"},
                 {"arguments",
                  {{"filepath", "calc.sh"},
                   {"old_string", "# TODO: say what this does"},
                   {"new_string", "# Adds two numbers."}}}}}}},
             {{"tool_calls",
               {{{"name", "open_shell"},
                 {"arguments", {{"command", "sh lint.sh"}, {"reason", "verify"}}}}}}},
             {{"text", "SUCCESS"}}});
  run();
  EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{PASS, "green"}}));
  // The model runs the check through open_shell, and since use_linting approved the command, the
  // user must not be asked about it.
  EXPECT_TRUE(app.choice_keys.empty());
  // The lint command is run once more by the test itself, so the pass rests on the files and not
  // just on the printed line.
  const auto check = rt::run_until_complete(velkor::utils::run_shell_command("sh lint.sh", 60));
  EXPECT_EQ(check.returncode, 0) << check.stdout_text;
  // The prompt names the trimmed commands and the modified files.
  const auto all = velkor::testing::emulator_requests("functions.*");
  // Stops the test before the first element of an empty list is read.
  ASSERT_FALSE(all.empty());
  const std::string prompt = prompt_of(all[0]);
  EXPECT_EQ(prompt, lc::build_prompt("sh lint.sh", "sh fix.sh", {"calc.sh"}));
}

// The reply is shown as the model gave it; the check, run again after it, still fails and decides.
TEST_F(LintCheck, RepliesOtherThanSuccessListFiles) {
  struct Row {
    BltJson step;
    std::string printed;  // after the red heading; none for the pass message
    bool pass;
  };
  // Just the exact text SUCCESS counts as the pass answer; lower case or a trailing line break
  // makes it a file name. Other replies are split at commas and nothing else, each piece printed
  // behind two blanks and untrimmed: "a.sh, b.sh" gives "  a.sh" and, with its own blank, "
  // b.sh". A trailing comma gives an empty last piece, and a reply without text gives one empty
  // piece.
  const Row rows[] = {
      {{{"text", "SUCCESS"}}, "", true},
      {{{"text", "a.sh,b.sh"}}, "  a.sh\n  b.sh", false},
      {{{"text", "a.sh, b.sh"}}, "  a.sh\n   b.sh", false},
      {{{"text", "a.sh,"}}, "  a.sh\n  ", false},
      {{{"text", "a.sh"}}, "  a.sh", false},
      {{{"text", ","}}, "  \n  ", false},
      {{{"text", "success"}}, "  success", false},
      {{{"text", "SUCCESS\n"}}, "  SUCCESS\n", false},
      {{{"text", "a.sh\nb.sh"}}, "  a.sh\nb.sh", false},
      {{{"nothing", true}}, "  ", false},
  };
  // The command `false` exits with 1 and prints nothing, so there are no last lines to quote and
  // the status is named instead.
  const std::string failed = "the lint check exited with status 1 and printed nothing.";
  const FakeApp::Print still = {"\nThe lint check still fails after the repair.", "red"};
  velkor::testing::copy_fixture("counters", project.root());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step.dump());
    app.prints.clear();
    // Otherwise the reply scripted for the row before could answer this one.
    emulator().clear_model_lanes();
    prepare()->llm_family = LlmFamily::ANTHROPIC;  // a generic model first, for the null reply
    // With no fix command the failing check leads straight to the model, and since `false` cannot
    // pass, all rows end with the line about the check still failing.
    use_linting({{"enabled", true}, {"check", "false"}});
    // array() makes sure that the single step stays a list of one; plain braces around one value
    // could be taken as the value itself.
    lint_lane("false", BltJson::array({row.step}));
    run();
    if (row.pass) {
      // The green line is printed on the model's answer, before the check runs again, so it can be
      // followed by the red one. Callers have to go by the result and not by what was printed.
      EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{{PASS, "green"}, still}));
      EXPECT_EQ(result,
                velkor::env::CheckResult::failed(
                    failed + "\nThe lint check ran again after the repair, although the repair "
                             "answered SUCCESS."));
    } else {
      EXPECT_EQ(prints(), (std::vector<FakeApp::Print>{
                              {"\nThe following files still have linting errors:", "red"},
                              {row.printed, "default"},
                              still}));
      // The note about the SUCCESS answer is missing here, because the model did not claim
      // success.
      EXPECT_EQ(result, velkor::env::CheckResult::failed(failed));
    }
  }
}

// The repair's word is checked by running the check again: a SUCCESS that changed nothing fails
// with the check's own last lines and a last line saying so; a list of files whose edits did fix
// the check passes.
TEST_F(LintCheck, TheCheckAfterTheRepairDecides) {
  // This edit removes the complaint about the first line of calc.sh, and the next one the trailing
  // blank on the third; together they make the check pass.
  const BltJson fix_todo = {{"tool_calls",
                             {{{"name", "patch_file"},
                               {"arguments",
                                {{"filepath", "calc.sh"},
                                 {"old_string", "# TODO: say what this does"},
                                 {"new_string", "# Adds two numbers."}}}}}}};
  const BltJson fix_blank = {
      {"tool_calls",
       {{{"name", "patch_file"},
         {"arguments",
          {{"filepath", "calc.sh"}, {"old_string", "$2)) \n"}, {"new_string", "$2))\n"}}}}}}};
  struct Row {
    std::string name;
    BltJson steps;
    std::vector<FakeApp::Print> prints;
    velkor::env::CheckResult result;
  };
  const FakeApp::Print heading = {"\nThe following files still have linting errors:", "red"};
  // Each step of editing takes one complaint away from the quoted lines: two remain with no edit,
  // one with half the work. In the last row the red heading is printed for the file the model
  // named, yet the result is a pass because the check succeeds afterwards.
  const std::vector<Row> rows = {
      {"SUCCESS, nothing changed",
       {{{"text", "SUCCESS"}}},
       {{PASS, "green"}, {"\nThe lint check still fails after the repair.", "red"}},
       velkor::env::CheckResult::failed(
           "the lint check's last lines:\n  calc.sh:1: TODO\n  calc.sh:3: trailing blank\nThe "
           "lint check ran again after the repair, although the repair answered SUCCESS.")},
      {"SUCCESS, half fixed",
       {fix_todo, {{"text", "SUCCESS"}}},
       {{PASS, "green"}, {"\nThe lint check still fails after the repair.", "red"}},
       velkor::env::CheckResult::failed(
           "the lint check's last lines:\n  calc.sh:3: trailing blank\nThe lint check ran again "
           "after the repair, although the repair answered SUCCESS.")},
      {"a file named, fixed",
       {fix_todo, fix_blank, {{"text", "calc.sh"}}},
       {heading, {"  calc.sh", "default"}, {PASS, "green"}},
       velkor::env::CheckResult::passed()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    velkor::testing::copy_fixture("lint", project.root());
    app.prints.clear();
    emulator().clear_model_lanes();
    prepare();
    // No fix command is given, so the trailing blank is still there when the model starts.
    use_linting({{"enabled", true}, {"check", "sh lint.sh"}});
    lint_lane("sh lint.sh", row.steps);
    run();
    EXPECT_EQ(prints(), row.prints);
    EXPECT_EQ(result, row.result);
  }
}

TEST_F(LintCheck, ModelsOfTheDefaultLevelAndThePreferredFamily) {
  auto record = prepare();
  // The record asks for a higher level than the default, while the expected list below is built
  // with the default: the level of the goal must not carry over to linting, but its preferred
  // family must.
  record->thinking = ThinkingLevel::MORE;
  record->llm_family = LlmFamily::GEMINI;
  use_linting({{"enabled", true}, {"check", "false"}});
  lint_lane("false", {{{"text", "SUCCESS"}}});
  run();
  const auto expected =
      llm::get_llm_models(LlmPurpose::LINT_CHECK, ThinkingLevel::DEFAULT, LlmFamily::GEMINI);
  const auto all = velkor::testing::emulator_requests("functions.*");
  ASSERT_FALSE(all.empty());
  // The first request has to go to the first model of that list; the outcome of the check does not
  // matter here.
  EXPECT_EQ(model_of(all[0]), expected[0].id());
}

// No repair ran: the check does not run again, and fails with its own last lines and the line
// that says why the repair did not run.
TEST_F(LintCheck, FailingModelsAreNamedWithTheChecksOwnLines) {
  velkor::testing::copy_fixture("lint", project.root());
  prepare();
  // Each run of the check adds a line to "runs", which is how the end of the test can tell that it
  // ran once.
  use_linting({{"enabled", true}, {"check", "echo run >> runs; sh lint.sh"}});
  lint_lane("echo run", {{{"error", "upstream error"}, {"status", 500}, {"times", 0}}});
  run();
  // The one line says the repair never ran, and why.
  ASSERT_EQ(app.prints.size(), 1u);
  const std::string line = app.prints[0].text;
  // Searching backwards from position 0 can match just the beginning, so this is a test for a
  // prefix.
  EXPECT_EQ(line.rfind("\nThe lint repair could not run: ", 0), 0u) << line;
  // The wording of the rest is left open, but the status the model service answered with has to be
  // in it.
  EXPECT_NE(line.find("500"), std::string::npos) << line;
  EXPECT_EQ(app.prints[0].style, "red");
  // The printed line starts with a line break, so it can be appended as it is and becomes the last
  // line of the reason.
  EXPECT_EQ(result, velkor::env::CheckResult::failed(
                        "the lint check's last lines:\n  calc.sh:1: TODO\n  calc.sh:3: trailing "
                        "blank" +
                        line));
  EXPECT_EQ(read("runs"), "run\n");
}

}  // namespace
