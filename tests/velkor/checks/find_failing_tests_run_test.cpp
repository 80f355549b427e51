// Finding the failing tests with real commands in small projects and the emulator's models.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/checks/build_lint_test_emulator.hpp"
#include "velkor/checks/find_failing_tests.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/settings.hpp"

namespace {

namespace fft = velkor::find_failing_tests;
namespace rt = velkor::platform::runtime;
namespace utils = velkor::utils;
namespace llm = velkor::ai::llm;
using velkor::enums::LlmFamily;
using velkor::enums::LlmPurpose;
using velkor::enums::ThinkingLevel;
using velkor::testing::BltJson;
using velkor::testing::emulator;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// Runs a configured test command for real and checks how its failure becomes a list of tests. A
// missing command or a time-out gives no result, and a command that exits with 0 gives an empty
// list without a model request. A failing command's output goes into a prompt, answered by a lane
// from add_failing_tests_lane, and the structured reply comes back as it is. When no model
// answers, the error reaches the caller wrapped in a RuntimeError. Tests set the configuration and
// the lane before calling run.
const BltJson CALC_TESTS = BltJson::parse(R"([
  {"test_id": "run_tests.sh::test_sub", "why_failed": "sub gives -1 for 3 - 2"},
  {"test_id": "run_tests.sh::test_add", "why_failed": "add gives 6 for 2 + 3"},
  {"test_id": "run_tests.sh::test_sub", "why_failed": "again"}])");

class FindFailingTests : public velkor::testing::SignedInProject {
 protected:
  // Only the configuration is set. No approval is given, unlike in the build tests, where the
  // model itself runs the command through a tool.
  void use_tests(const std::string& command) {
    app.project_config = BltJson{{"testing", {{"enabled", true}, {"command", command}}}};
  }
  // Both conditions must hold: the prompt names this exact command, and the request asks for the
  // FailedTestList format.
  void add_failing_tests_lane(const BltJson& steps, const std::string& command) {
    emulator().add_model_lane({{"match",
                                {{"prompt_contains", "Executed Test Command: `" + command + "`"},
                                 {"format", "FailedTestList"}}},
                               {"steps", steps}});
  }
  // An empty optional means that there is no outcome to report, which differs from an outcome
  // whose list of tests is empty.
  std::optional<fft::FailingTests> run(bool filter = true) {
    return rt::run_until_complete(fft::find_failing_tests(app, filter));
  }
};

TEST_F(FindFailingTests, NoCommandGivesNoResultSilently) {
  // None of these holds a usable test command. The no-break space counts as blank like the tab and
  // newline, and the last row shows that a build command is not taken in its place.
  const BltJson configs[] = {
      BltJson::object(),
      {{"testing", nullptr}},
      {{"testing", BltJson::object()}},
      {{"testing", {{"enabled", true}}}},
      {{"testing", {{"command", ""}}}},
      {{"testing", {{"command", " \t\n\u00a0"}}}},
      {{"building", {{"command", "touch built"}}}},
  };
  for (const BltJson& config : configs) {
    // Created anew for each configuration, so that a log line is charged to the row that caused
    // it.
    LogCapture logs;
    app.project_config = config;
    EXPECT_FALSE(run().has_value()) << config.dump();
    EXPECT_EQ(logs.text(), "") << config.dump();
  }
  // The optional itself is empty here, a case apart from the empty object in the table.
  app.project_config.reset();
  EXPECT_FALSE(run().has_value());
  EXPECT_FALSE(std::filesystem::exists(project.root() / "built"));
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(FindFailingTests, ConfigurationOfTheWrongShapeReachesTheCaller) {
  app.project_config = BltJson{{"testing", {{"command", 5}}}};
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration key 'testing.command' is not text");
  // The message names the level that is wrong: `testing` itself here, `testing.command` above.
  app.project_config = BltJson{{"testing", "sh run_tests.sh"}};
  EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([&] { run(); }),
            "Project configuration key 'testing' is not an object");
}

TEST_F(FindFailingTests, PassingCommandCallsNoModel) {
  make_record();
  // The exit status decides, not the output: the text says FAIL, but `true` ends the command with
  // 0. The outer spaces are gone in the logged command below.
  use_tests("  echo 'FAIL looks bad'; true  ");
  LogCapture logs;
  const auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->command_passed);
  EXPECT_TRUE(outcome->tests.empty());
  EXPECT_EQ(logs.text(),
            "[INFO] Running test command for failing-test extraction: echo 'FAIL looks bad'; "
            "true\n[INFO] No failing tests\n");
  EXPECT_EQ(model_request_count(), 0u);
}

TEST_F(FindFailingTests, CalcProjectTestsComeFromTheModel) {
  velkor::testing::copy_fixture("calc", project.root());
  auto record = make_record("Make add and sub right");
  // The explanation must turn up in the prompt as the line "- `calc.sh`: Touched add.", checked
  // below.
  record->deltas = BltJson::parse(
      R"([{"filepath": "calc.sh", "deleted": false, "explanation": "Touched add."}])");
  use_tests("sh run_tests.sh");
  add_failing_tests_lane({{{"structured", {{"tests", CALC_TESTS}}}}}, "sh run_tests.sh");
  LogCapture logs;
  const auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->command_passed);
  // The model's order, with the duplicate.
  EXPECT_EQ(BltJson(outcome->tests), CALC_TESTS);

  const auto requests = proxy_requests("generic_proxy");
  // Either proxy may serve the default model, so the two counts are added, and the single request
  // is then taken from whichever has it.
  ASSERT_EQ(requests.size() + proxy_requests("openai_proxy").size(), 1u);
  const BltJson request = requests.empty() ? proxy_requests("openai_proxy")[0] : requests[0];
  // Runs the command a second time to rebuild the expected prompt. This works only while the test
  // script prints the same output on each run.
  const utils::ShellResult result =
      rt::run_until_complete(utils::run_shell_command("sh run_tests.sh"));
  EXPECT_EQ(prompt_of(request), fft::build_prompt("sh run_tests.sh", result, true, app.issue()));
  EXPECT_NE(prompt_of(request).find("- `calc.sh`: Touched add."), std::string::npos);
  EXPECT_EQ(model_of(request),
            llm::get_llm_models(LlmPurpose::FAILING_TESTS, ThinkingLevel::DEFAULT, {})[0].id());
  const std::string log = logs.text();
  EXPECT_TRUE(
      log.starts_with("[INFO] Running test command for failing-test extraction: sh run_tests.sh\n"))
      << log;
  // The duplicate counts: CALC_TESTS has three entries for two distinct tests.
  EXPECT_NE(log.find("[INFO] Found 3 relevant failing tests.\n"), std::string::npos) << log;
  // A command that ran and failed is a normal outcome; this warning belongs to runs that did not
  // finish, such as a time-out.
  EXPECT_EQ(log.find("[WARNING] Failed to run tests"), std::string::npos) << log;
}

TEST_F(FindFailingTests, PreferredFamilyComesFirst) {
  velkor::testing::copy_fixture("calc", project.root());
  make_record()->llm_family = LlmFamily::ANTHROPIC;
  use_tests("sh run_tests.sh");
  // The model may find nothing relevant. The list is then empty while command_passed stays false,
  // so an empty list alone does not mean that the tests passed.
  add_failing_tests_lane({{{"structured", {{"tests", BltJson::array()}}}}}, "sh run_tests.sh");
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->command_passed);
  EXPECT_TRUE(outcome->tests.empty());
  const auto expected =
      llm::get_llm_models(LlmPurpose::FAILING_TESTS, ThinkingLevel::DEFAULT, LlmFamily::ANTHROPIC);
  // Guards the test itself: if both lists began with the same model, the last check would hold
  // even with the preference ignored.
  ASSERT_NE(expected[0].id(),
            llm::get_llm_models(LlmPurpose::FAILING_TESTS, ThinkingLevel::DEFAULT, {})[0].id());
  const auto requests = proxy_requests("generic_proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(model_of(requests[0]), expected[0].id());
}

TEST_F(FindFailingTests, EveryModelFailingIsWrapped) {
  velkor::testing::copy_fixture("calc", project.root());
  make_record();
  // With a checkpoint in place a revert would be possible, which gives the check for no revert its
  // meaning.
  velkor::checkpoints::create_new_checkpoint(app);
  use_tests("sh run_tests.sh");
  add_failing_tests_lane({{{"error", "upstream error"}, {"status", 500}, {"times", 0}}},
                         "sh run_tests.sh");
  const std::string before = TempProject::read(project.root() / "calc.sh");
  LogCapture logs;
  try {
    run();
    FAIL() << "no error";
  } catch (const rt::RuntimeError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("LLM call failed while extracting failing tests: ")) << message;
    // Fatal, because rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(e.cause());
    try {
      // An exception pointer cannot be read directly; rethrowing it is the way to reach the inner
      // message.
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      EXPECT_EQ(message,
                std::string("LLM call failed while extracting failing tests: ") + cause.what());
      EXPECT_NE(std::string(cause.what()).find("500"), std::string::npos) << cause.what();
    }
  }
  const auto models = llm::get_llm_models(LlmPurpose::FAILING_TESTS, ThinkingLevel::DEFAULT, {});
  // The total equals the length of the model list, so the failure is raised only after as many
  // requests as there are models.
  EXPECT_EQ(model_request_count(), models.size());
  const std::string log = logs.text();
  // The error line, followed by its trace.
  const auto at = log.find("[ERROR] LLM call failed while extracting failing tests: ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto line_end = log.find('\n', at);
  ASSERT_NE(line_end, std::string::npos);
  // Cuts out the one line after the error line. If no newline follows, the length becomes huge and
  // substr stops at the end of the text.
  const std::string trace = log.substr(line_end + 1, log.find('\n', line_end + 1) - line_end - 1);
  // A line that starts with a bracket would be the next log entry, which would mean that no trace
  // was written.
  EXPECT_FALSE(trace.empty() || trace.starts_with("[")) << log.substr(at);
  // Nothing to restore: a call without tools opens no attempt.
  EXPECT_EQ(log.find("Reverting to checkpoint"), std::string::npos) << log;
  EXPECT_EQ(TempProject::read(project.root() / "calc.sh"), before);
}

TEST_F(FindFailingTests, TimeOutStopsTheGroupAndGivesNoResult) {
  velkor::testing::ScopedEnvVar timeout("VELKOR_PROJECT_COMMAND_TIMEOUT", "1");
  velkor::env::detail::reload_backend_settings();
  make_record();
  // The shell writes its own process id before it sleeps. The test uses that number as the group
  // id, so the shell must lead its own process group.
  use_tests("echo $$ > pid.txt; sleep 30");
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_NE(logs.text().find("[WARNING] Failed to run tests\n"), std::string::npos);
  const pid_t group = std::stoi(TempProject::read(project.root() / "pid.txt"));
  // Checks the whole group, so a `sleep` left running after its shell was stopped would fail the
  // test.
  EXPECT_TRUE(velkor::testing::group_gone(group));
  EXPECT_EQ(model_request_count(), 0u);
  // Cleared before the reload, because `timeout` still holds the variable at 1 until the test
  // returns.
  velkor::testing::ScopedEnvVar unset("VELKOR_PROJECT_COMMAND_TIMEOUT", std::nullopt);
  velkor::env::detail::reload_backend_settings();
}

}  // namespace
