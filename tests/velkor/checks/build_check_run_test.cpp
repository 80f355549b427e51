// Building with real commands in small projects and the emulator's scripted models.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/approved_commands.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/checks/build_check.hpp"
#include "velkor/checks/build_lint_test_emulator.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace bc = velkor::build_check;
namespace llm = velkor::ai::llm;
using velkor::enums::LlmFamily;
using velkor::enums::LlmPurpose;
using velkor::enums::ThinkingLevel;
using velkor::testing::BltJson;
using velkor::testing::emulator;
using velkor::testing::FakeApp;
using velkor::testing::TempProject;

// Runs the build check on real shell commands in a temporary project, while model replies come
// from lanes scripted in the emulator. A test that reaches the repair first calls prepare for the
// record and its checkpoint, then use_build for the command, then scripts a lane, and last calls
// run, which keeps the outcome in `result`. Passing and timed-out builds end without a model
// request. A failing build goes to the model, and if the repair ran, a second build decides the
// outcome. Assertions compare that outcome with the printed lines and with files the commands
// leave behind.
const std::string HELLO_BUILD = "cc -Wall -Werror -o app main.c";

// GoogleTest builds a fresh fixture for each test, so project, app and emulator start clean there.
// Tests that loop over rows share one fixture and must clear prints, lanes and marker files
// themselves.
class BuildCheck : public velkor::testing::SignedInProject {
 protected:
  // The configuration, its command approved as the user would (the model re-runs it).
  void use_build(const BltJson& section) {
    // Set first, because the approval below dereferences this optional. A different command needs
    // another call, so that its own text is approved.
    app.project_config = BltJson{{"building", section}};
    velkor::testing::approve_project_commands(project.root(), app.project_root,
                                              *app.project_config);
  }
  // Tests that need project files write them before this call, so that the files are in place when
  // the checkpoint is made.
  std::shared_ptr<velkor::env::GoalRecord> prepare() { return checkpointed_record({}); }
  // The closing backtick ties the lane to the whole command. A test that wants to match only the
  // start of a command calls prompt_lane itself.
  void build_lane(const std::string& build_cmd, const BltJson& steps) {
    prompt_lane("Build command: `" + build_cmd + "`", steps);
  }
  // An exception from the check passes through to the caller and leaves `result` as it was.
  void run() { result = rt::run_until_complete(bc::build_check(app)); }
  velkor::env::CheckResult result;
};

TEST_F(BuildCheck, PassingBuildCallsNoModel) {
  prepare();
  // Both values expect the same run: `enabled` set to false does not keep the build from running.
  for (const BltJson& enabled : {BltJson(true), BltJson(false)}) {
    app.prints.clear();
    // Without this, the marker of the first round would satisfy the exists check of the second.
    fs::remove(project.root() / "built");
    use_build({{"enabled", enabled}, {"command", "  touch built  "}});
    run();
    EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nProject build succeeded!", "green"}}));
    EXPECT_TRUE(fs::exists(project.root() / "built"));
    EXPECT_EQ(result, velkor::env::CheckResult::passed());
  }
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(BuildCheck, TimeOutPrintsTheFailureAndCallsNoModel) {
  velkor::testing::ScopedEnvVar timeout("VELKOR_PROJECT_COMMAND_TIMEOUT", "1");
  // The settings have to be read again for the one-second limit to apply to this test.
  velkor::env::detail::reload_backend_settings();
  prepare();
  use_build({{"command", "sleep 30"}});
  const auto start = std::chrono::steady_clock::now();
  run();
  // The bound lies between the 1 second limit and the 30 second sleep: a slow machine has room,
  // yet waiting for the sleep to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(app.prints,
            (std::vector<FakeApp::Print>{{"\nProject build failed or timed out.", "red"}}));
  EXPECT_EQ(model_request_count(), 0u);
  EXPECT_EQ(result, velkor::env::CheckResult::failed("the build failed or timed out."));
  // `timeout` is still in scope here, so the variable is cleared by hand before the reload.
  // Reloading first would read the 1 again and leave it to later tests in the same process.
  velkor::testing::ScopedEnvVar unset("VELKOR_PROJECT_COMMAND_TIMEOUT", std::nullopt);
  velkor::env::detail::reload_backend_settings();
}

TEST_F(BuildCheck, ConfigurationOfTheWrongShapeReachesTheCaller) {
  use_build({{"command", BltJson::array({"make"})}});
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration key 'building.command' is not text");
  // Assigned directly, since use_build would wrap the array in an object under `building`.
  app.project_config = BltJson::array({1});
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration is not an object");
}

// ---- the model step, through the tool loops ----

TEST_F(BuildCheck, HelloProjectRepairedByTheModel) {
  velkor::testing::copy_fixture("hello", project.root());
  prepare();
  // The padding must be trimmed before use: the lane below and the recorded command both expect
  // the bare text of HELLO_BUILD.
  use_build({{"enabled", true}, {"command", " " + HELLO_BUILD + "\n"}});
  // One step answers one request: the model reads the file, adds the missing semicolon, builds
  // again to verify, and then gives its final word.
  build_lane(HELLO_BUILD,
             {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "main.c"}}}}}}},
              {{"tool_calls",
                {{{"name", "patch_file"},
                  {"arguments",
                   {{"filepath", "main.c"},
                    {"old_string", "return 0 }"},
                    {"new_string", "return 0; }"}}}}}}},
              {{"tool_calls",
                {{{"name", "open_shell"},
                  {"arguments", {{"command", HELLO_BUILD}, {"reason", "verify"}}}}}}},
              {{"text", "SUCCESS"}}});
  run();
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nBuild succeeded!", "green"}}));
  // No choice was put to the user, because the command the model runs is the one already approved.
  EXPECT_TRUE(app.choice_keys.empty());
  EXPECT_EQ(result, velkor::env::CheckResult::passed());
  // The path is relative to the working directory, which is the project. A zero exit shows that
  // the build left a program that works.
  const auto exit = rt::run_until_complete(velkor::utils::run_shell_command("./app", 60));
  EXPECT_EQ(exit.returncode, 0);

  // The context block holds the failed build's record, in ASCII.
  const auto all = velkor::testing::emulator_requests("functions.*");
  // Fatal, because the next line indexes the first request, the one made before any tool call was
  // answered.
  ASSERT_FALSE(all.empty());
  const std::string prompt = prompt_of(all[0]);
  const std::string open = "The previous build run produced the following output:\n```json\n";
  const auto from = prompt.find(open);
  ASSERT_NE(from, std::string::npos);
  const auto to = prompt.find("\n```\n", from + open.size());
  ASSERT_NE(to, std::string::npos);
  // Takes the text strictly between the fences, so that it parses as JSON on its own.
  const std::string block = prompt.substr(from + open.size(), to - from - open.size());
  const BltJson failed = BltJson::parse(block);
  EXPECT_EQ(failed["command"], HELLO_BUILD);
  EXPECT_EQ(failed["returncode"], 1);
  EXPECT_NE(failed["stderr"].get<std::string>().find("main.c"), std::string::npos);
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // pass the comparison.
  for (const unsigned char c : block) EXPECT_LT(c, 0x80);
  EXPECT_EQ(model_of(all[0]),
            llm::get_llm_models(LlmPurpose::BUILD_CHECK, ThinkingLevel::DEFAULT, {})[0].id());
}

TEST_F(BuildCheck, RepliesOtherThanSuccessAreTheReason) {
  // Twice the 150 characters the prompt asks for, to show that a long reason is printed uncut.
  const std::string long_reason(300, 'r');
  struct Row {
    BltJson step;
    std::string shown;
  };
  // Only the exact word SUCCESS counts as success: the lower-case one is shown as a reason, and a
  // reply without text is shown as an empty line.
  const Row rows[] = {
      {{{"text", long_reason}}, long_reason},
      {{{"text", "success"}}, "success"},
      {{{"nothing", true}}, ""},
  };
  for (const Row& row : rows) {
    app.prints.clear();
    // The rounds use the same command, so a lane left from the previous row would match this row's
    // prompt too.
    emulator().clear_model_lanes();
    prepare()->llm_family = LlmFamily::ANTHROPIC;  // a generic model first, for the null reply
    use_build({{"command", "false"}});
    // The explicit array keeps a single step a list of one; bare braces around one JSON value can
    // yield the value itself.
    build_lane("false", BltJson::array({row.step}));
    run();
    // The build runs again after the repair, and still fails.
    EXPECT_EQ(app.prints,
              (std::vector<FakeApp::Print>{{"\nBuild failed.", "red"},
                                           {row.shown, "white"},
                                           {"\nThe build still fails after the repair.", "red"}}));
    // The check fails with what the build itself said (here: nothing).
    EXPECT_EQ(result, velkor::env::CheckResult::failed(
                          "the build exited with status 1 and printed nothing."));
  }
}

// No repair ran: the build does not run again, and the check fails with the build's own last
// lines and the line that says why the repair did not run.
TEST_F(BuildCheck, FailingModelsAreNamedWithTheBuildsOwnLines) {
  prepare();
  // Each run adds a line to `runs`, which makes the builds countable, and the final `false` gives
  // the failing status.
  use_build({{"command", "echo 'main.c:1: error' >&2; echo run >> runs; false"}});
  prompt_lane("Build command: `echo",
              {{{"error", "upstream error"}, {"status", 500}, {"times", 0}}});
  run();
  ASSERT_EQ(app.prints.size(), 1u);
  // The upstream part of this text is not fixed here, so the line is kept and reused below: the
  // result must end with exactly what was printed, its leading newline included.
  const std::string line = app.prints[0].text;
  EXPECT_EQ(line.rfind("\nThe build repair could not run: ", 0), 0u) << line;
  EXPECT_NE(line.find("500"), std::string::npos) << line;
  EXPECT_EQ(app.prints[0].style, "red");
  EXPECT_EQ(result,
            velkor::env::CheckResult::failed("the build's last lines:\n  main.c:1: error" + line));
  EXPECT_EQ(TempProject::read(project.root() / "runs"), "run\n");
}

// The repair's word is checked by building again: a SUCCESS that changed nothing fails, with a
// last line saying so; a reason whose edits did fix the build passes.
TEST_F(BuildCheck, TheBuildAfterTheRepairDecides) {
  struct Row {
    std::string name;
    BltJson steps;
    std::vector<FakeApp::Print> prints;
    velkor::env::CheckResult result;
  };
  // Turns the `state` file from bad to good, the word the build command greps for.
  const BltJson fix = {
      {"tool_calls",
       {{{"name", "patch_file"},
         {"arguments", {{"filepath", "state"}, {"old_string", "bad"}, {"new_string", "good"}}}}}}};
  // The reply picks the first printed line and the second build picks the result, so the two can
  // disagree: row one prints green and fails, row two prints red and passes. When SUCCESS is
  // confirmed, no further line is printed.
  const std::vector<Row> rows = {
      {"SUCCESS, nothing changed",
       {{{"text", "SUCCESS"}}},
       {{"\nBuild succeeded!", "green"}, {"\nThe build still fails after the repair.", "red"}},
       velkor::env::CheckResult::failed("the build's last lines:\n  state: bad\nThe build ran "
                                        "again after the repair, although the repair answered "
                                        "SUCCESS.")},
      {"a reason, fixed",
       {fix, {{"text", "Could not verify it."}}},
       {{"\nBuild failed.", "red"},
        {"Could not verify it.", "white"},
        {"\nProject build succeeded!", "green"}},
       velkor::env::CheckResult::passed()},
      {"SUCCESS, fixed",
       {fix, {{"text", "SUCCESS"}}},
       {{"\nBuild succeeded!", "green"}},
       velkor::env::CheckResult::passed()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.prints.clear();
    emulator().clear_model_lanes();
    // An earlier row's fix may have left `good` here, with which the first build would pass and no
    // repair would start.
    TempProject::write(project.root() / "state", "bad\n");
    fs::remove(project.root() / "runs");
    prepare();
    // With `bad`, grep fails, `state: bad` goes to stderr and `false` sets status 1. With `good`,
    // grep succeeds and the braces are skipped, so the status is 0.
    use_build(
        {{"command",
          "echo run >> runs; grep -q good state || { echo \"state: $(cat state)\" >&2; false; }"}});
    prompt_lane("Build command: `echo run", row.steps);
    run();
    EXPECT_EQ(app.prints, row.prints);
    EXPECT_EQ(result, row.result);
    // Once before the repair, once after it.
    EXPECT_EQ(TempProject::read(project.root() / "runs"), "run\nrun\n");
  }
}

}  // namespace
