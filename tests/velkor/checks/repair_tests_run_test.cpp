// Repairing failing tests in the calc project with the emulator's scripted models, which really
// edit the project's files through the tools.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text.hpp"
#include "support/approved_commands.hpp"
#include "support/cancel.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/checks/build_lint_test_emulator.hpp"
#include "velkor/checks/repair_tests.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace tui = velkor::platform::tui;
namespace llm = velkor::ai::llm;
using velkor::enums::LlmFamily;
using velkor::enums::LlmPurpose;
using velkor::enums::ThinkingLevel;
using velkor::testing::BltJson;
using velkor::testing::emulator;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

const std::string ADD = "run_tests.sh::test_add";
const std::string SUB = "run_tests.sh::test_sub";

// The text that ties a scripted session to one test: repair_lane() matches prompts by it and
// repair_requests() searches for it. The closing newline ends the id, so a test whose id is only
// the beginning of another one is not taken for it.
std::string marker(const std::string& test_id) {
  return "Your task is to fix the following test:\n\n" + test_id + "\n";
}

// Order and duplicates are kept as given, which lets a test hand in the same id twice and expect
// two repair sessions.
BltJson failing(const std::vector<std::string>& ids) {
  BltJson tests = BltJson::array();
  for (const auto& id : ids) tests.push_back({{"test_id", id}, {"why_failed", "it fails"}});
  return tests;
}

// One step of a scripted session in which the model asks for a single shell command. The steps of
// a lane are used in order, so a later step is the model's answer to the result of this call.
BltJson shell_call(const std::string& command) {
  return {
      {"tool_calls",
       {{{"name", "open_shell"}, {"arguments", {{"command", command}, {"reason", "run it"}}}}}}};
}
// The old string has to be text that stands in calc.sh at that point of the session, since the
// edit is really applied to the file.
BltJson patch_call(const std::string& old_string, const std::string& new_string) {
  return {
      {"tool_calls",
       {{{"name", "patch_file"},
         {"arguments",
          {{"filepath", "calc.sh"}, {"old_string", old_string}, {"new_string", new_string}}}}}}};
}

// One status line: the white test span, then the status in its style.
void expect_status(const FakeApp::Entry& entry, const std::string& test_id,
                   const std::string& status, const std::string& style) {
  // A failed ASSERT leaves only this helper, not the calling test, but it does keep the next line
  // from dereferencing an empty optional.
  ASSERT_TRUE(entry.styled.has_value()) << entry.text;
  const tui::StyledText& line = *entry.styled;
  EXPECT_EQ(line.plain(), "  " + test_id + ": " + status);
  // The count is asserted before the spans are indexed. The first span must start at the beginning
  // of the line and the second must end at its end, so the status style reaches the last
  // character.
  ASSERT_EQ(line.spans().size(), 2u);
  EXPECT_EQ(line.spans()[0].start, 0u);
  EXPECT_EQ(line.spans()[0].style, tui::parse_style("white"));
  EXPECT_EQ(line.spans()[1].end, line.length());
  EXPECT_EQ(line.spans()[1].style, tui::parse_style(style));
}

// A plain entry has one style for its whole text and no styled value, which tells it apart from
// the status lines that expect_status() reads.
void expect_plain(const FakeApp::Entry& entry, const std::string& text, const std::string& style) {
  EXPECT_FALSE(entry.styled.has_value());
  EXPECT_EQ(entry.text, text);
  EXPECT_EQ(entry.style, style);
}

// A test calls prepare(), scripts the failing-test search and the repair sessions as model lanes,
// calls run(), and then reads the printed entries, the recorded requests and the result. The
// searches and the repairs are told apart by the text of their prompts, so the lanes can be added
// in either order.
class RepairTests : public velkor::testing::SignedInProject {
 protected:
  void SetUp() override {
    // The inherited set-up runs first because the lines below work on the inherited project and
    // app.
    SignedInProject::SetUp();
    velkor::testing::copy_fixture("calc", project.root());
    // The config has to be set before the approval below, which dereferences it and approves the
    // command it names.
    app.project_config = BltJson{{"testing", {{"enabled", true}, {"command", "sh run_tests.sh"}}}};
    // The model re-runs the tests through the restricted shell, as the user approved them.
    velkor::testing::approve_project_commands(project.root(), app.project_root,
                                              *app.project_config);
  }
  // The failing-test lists of the first run and, when given, of the run after the repairs.
  void failing_tests_answer(const BltJson& tests,
                            const std::optional<BltJson>& after = std::nullopt) {
    // The steps answer the searches in order: the first list goes to the run before the repairs,
    // the second to the run after them. Without a second list only one search is scripted, which
    // fits a test whose repairs make the command pass.
    BltJson steps = {{{"structured", {{"tests", tests}}}}};
    if (after) steps.push_back({{"structured", {{"tests", *after}}}});
    // Both conditions must hold, so the repair prompts do not use up these steps. The command is
    // spelled out in the match, so a test that configures another command needs its own lane.
    emulator().add_model_lane({{"match",
                                {{"prompt_contains", "Executed Test Command: `sh run_tests.sh`"},
                                 {"format", "FailedTestList"}}},
                               {"steps", steps}});
  }
  // All three proxies are searched because the model in use decides which one receives a request.
  // Requests are counted, not searches, so a search repeated with another model would add to the
  // number.
  static std::size_t failing_test_searches() {
    std::size_t n = 0;
    for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"})
      for (const auto& r : proxy_requests(proxy))
        if (r["payload"].dump().find("Executed Test Command: ") != std::string::npos) ++n;
    return n;
  }
  // The lane belongs to the test id, not to one session: two sessions for the same test draw from
  // the same list of steps.
  void repair_lane(const std::string& test_id, const BltJson& steps) {
    emulator().add_model_lane(
        {{"match", {{"prompt_contains", marker(test_id)}}}, {"steps", steps}});
  }
  // The goal record as after code writing, with the stage's fresh checkpoint.
  std::shared_ptr<velkor::env::GoalRecord> prepare() {
    // The checkpoint is taken before any repair touches the files. Callers may still change the
    // returned record, such as its full_auto or thinking, up to the call of run(), because the app
    // shares it.
    auto record = make_record("Make add and sub right");
    velkor::checkpoints::create_new_checkpoint(app);
    return record;
  }
  // When the coroutine throws, the assignment does not happen and the result keeps its earlier
  // value, so a test that expects an error must not read it.
  void run() { result = rt::run_until_complete(velkor::repair_tests::repair_tests(app)); }
  velkor::env::CheckResult result;
  // The requests that carry the repair prompt of `test_id`.
  static std::vector<BltJson> repair_requests(const std::string& test_id) {
    // The payloads are searched in their dumped form, where a newline is written as a backslash
    // and an n. The marker is therefore dumped too, and the quotes that dump() puts around a
    // string are cut off: one character in front, one behind.
    const std::string quoted = BltJson(marker(test_id)).dump();
    const std::string needle = quoted.substr(1, quoted.size() - 2);
    // The requests come grouped by proxy in the order of the loop, not sorted by time across
    // proxies, which matters to a caller that reads the first one.
    std::vector<BltJson> out;
    for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"})
      for (const auto& r : proxy_requests(proxy))
        if (r["payload"].dump().find(needle) != std::string::npos) out.push_back(r);
    return out;
  }
};

// ---- messages without a repair ----

TEST_F(RepairTests, NoTestCommandPrintsFailedToRun) {
  prepare();
  // An empty object replaces the config of the fixture, so there is no command to run. The zero
  // request count below shows that the search for failing tests is not started in this case.
  app.project_config = BltJson::object();
  run();
  ASSERT_EQ(app.entries.size(), 1u);
  expect_plain(app.entries[0], "\nFailed to run tests.", "red");
  EXPECT_EQ(model_request_count(), 0u);
  EXPECT_EQ(result, velkor::env::CheckResult::failed("the tests could not be run."));
}

TEST_F(RepairTests, PassingRunPrintsPassed) {
  prepare();
  // The shell's `|| true` turns the exit status into 0 whatever the script returns, so the run
  // counts as passed by its status and no model is asked to read the output.
  app.project_config = BltJson{{"testing", {{"command", "sh run_tests.sh test_none || true"}}}};
  run();
  ASSERT_EQ(app.entries.size(), 1u);
  expect_plain(app.entries[0], "\nTests have passed!", "green");
  EXPECT_EQ(model_request_count(), 0u);
  EXPECT_EQ(result, velkor::env::CheckResult::passed());
}

TEST_F(RepairTests, FailedRunWithoutRelevantTestsIsNoPass) {
  prepare();
  // The command really fails in the untouched project, but the scripted search finds nothing
  // relevant. An empty list must not be read as success: the line is yellow and the result is
  // still failed.
  failing_tests_answer(BltJson::array());
  run();
  ASSERT_EQ(app.entries.size(), 1u);
  expect_plain(app.entries[0],
               "\nThe test command failed, but no failing tests relevant to the goal were "
               "identified.",
               "yellow");
  EXPECT_EQ(model_request_count(), 1u);  // the failing-test step only
  EXPECT_EQ(result, velkor::env::CheckResult::failed("the test command failed, and no failing "
                                                     "test relevant to the goal was identified."));
}

TEST_F(RepairTests, SearchErrorPassesBeforeAnyPrint) {
  prepare();
  // The lane has no match and so takes any prompt. With times set to 0 the step is not used up, so
  // trying another model meets the same error and the search as a whole fails.
  emulator().add_model_lane(
      {{"steps", {{{"error", "upstream error"}, {"status", 500}, {"times", 0}}}}});
  // FAIL is reached only when run() returns normally. The error has to leave the coroutine as an
  // exception, since a search that broke down says nothing about the tests.
  try {
    run();
    FAIL() << "no error";
  } catch (const rt::RuntimeError& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("LLM call failed while extracting failing tests: "));
  }
  EXPECT_TRUE(app.entries.empty());
}

// ---- repairs through the tool loops ----

TEST_F(RepairTests, RealRepairInTheCalcProject) {
  auto record = prepare();
  // With full auto off the user could be asked about a command, which gives the check for empty
  // choice keys at the end its meaning.
  record->full_auto = false;
  failing_tests_answer(failing({ADD, SUB}));
  // The session follows the loop of the prompt: run, read, patch, run again, answer. The project's
  // add yields one too many, so 2 and 3 give 6 before the patch and 5 after it.
  repair_lane(
      ADD, {shell_call("sh run_tests.sh"),
            {{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "calc.sh"}}}}}}},
            patch_call("$(($1 + $2 + 1))", "$(($1 + $2))"),
            shell_call("sh run_tests.sh"),
            {{"text", "PASSED"}}});
  // The sub function has its operands swapped: 5 and 3 give -2 before the patch and 2 after it.
  // This session starts on the file that the first one has already repaired.
  repair_lane(SUB, {shell_call("sh run_tests.sh"),
                    patch_call("$(($2 - $1))", "$(($1 - $2))"),
                    shell_call("sh run_tests.sh"),
                    {{"text", "PASSED"}}});
  run();

  // The scripted answer PASSED proves nothing by itself, so the file is read back and the test
  // command is run once more directly, outside the module under test.
  EXPECT_EQ(TempProject::read(project.root() / "calc.sh").find("+ 1"), std::string::npos);
  const auto check =
      rt::run_until_complete(velkor::utils::run_shell_command("sh run_tests.sh", 60));
  EXPECT_EQ(check.returncode, 0) << check.stdout_text;

  // The tests ran again after the repairs, and passed: no second search.
  ASSERT_EQ(app.entries.size(), 7u);
  // The last of seven entries: a heading, two test names, the second heading, two status lines and
  // the outcome of the run after the repairs.
  expect_plain(app.entries[6], "\nTests have passed!", "green");
  EXPECT_EQ(failing_test_searches(), 1u);
  expect_plain(app.entries[0], "\nThe following tests failed:", "yellow");
  expect_plain(app.entries[1], "  " + ADD, "white");
  expect_plain(app.entries[2], "  " + SUB, "white");
  expect_plain(app.entries[3], "\nFixing tests:", "bold");
  expect_status(app.entries[4], ADD, "PASSED", "green");
  expect_status(app.entries[5], SUB, "PASSED", "green");
  EXPECT_TRUE(app.choice_keys.empty());  // the test command passed the policy unasked
  EXPECT_EQ(result, velkor::env::CheckResult::passed());

  // The second open_shell result sent back holds the PASS line.
  const std::string all = velkor::testing::emulator_requests("functions.*").dump();
  // These lines come from the script's real output. They can only be in a request if the shell
  // result was sent back to the model after the patch had made the test pass.
  EXPECT_NE(all.find("PASS run_tests.sh::test_add"), std::string::npos);
  EXPECT_NE(all.find("PASS run_tests.sh::test_sub"), std::string::npos);
}

TEST_F(RepairTests, EarlierRepairsSurviveALaterFailedAttempt) {
  prepare();
  // The second list holds only the sub test, in line with the files as they are left: add
  // repaired, sub as it was.
  failing_tests_answer(failing({ADD, SUB}), failing({SUB}));
  repair_lane(ADD, {patch_call("$(($1 + $2 + 1))", "$(($1 + $2))"), {{"text", "PASSED"}}});
  // The patch is applied, then the error ends this attempt and the project goes back to a
  // checkpoint. The next attempt gets the third step, which gives a reason and edits nothing, so
  // the undone patch stays undone.
  repair_lane(SUB, {patch_call("$(($2 - $1))", "$(($1 - $2))"),
                    {{"error", "upstream error"}, {"status", 500}},
                    {{"text", "sub cannot be fixed"}}});
  LogCapture logs;
  run();
  const std::string log = logs.text();
  const std::string calc = TempProject::read(project.root() / "calc.sh");
  // The two checks together fix how far the revert goes: the repair of add from the finished
  // session is still there, and the half-done one of sub is gone. Going back to the checkpoint
  // from prepare() would lose both.
  EXPECT_NE(calc.find("echo $(($1 + $2))"), std::string::npos) << calc;
  EXPECT_NE(calc.find("echo $(($2 - $1))"), std::string::npos) << calc;
  ASSERT_EQ(app.entries.size(), 7u);
  expect_status(app.entries[4], ADD, "PASSED", "green");
  expect_status(app.entries[5], SUB, "FAILED (unable to fix)", "red");
  expect_plain(app.entries[6], "\nThe tests still fail after the repairs: " + SUB + ".", "red");
  // Only the attempt that broke off is reverted. A session that ends with a reason is a finished
  // session and causes no second revert.
  EXPECT_EQ(velkor::testing::count_of(log, "Reverting to checkpoint"), 1u) << log;
  EXPECT_EQ(result, velkor::env::CheckResult::failed(
                        SUB + "\nThe tests ran again after the repairs, although a repair "
                              "answered PASSED."));
}

// The answer is compared exactly. Another case, a full stop, a leading blank, a free text or no
// content at all counts as unable to fix; only the bare words PASSED and DELETED have a status of
// their own.
TEST_F(RepairTests, AnswersAndTheirStatus) {
  // A generic model first, so that a null content reaches the module.
  prepare()->llm_family = LlmFamily::ANTHROPIC;
  struct Row {
    std::string id;
    BltJson step;
    std::string status;
    std::string style;
  };
  const std::vector<Row> rows = {
      {"t::a", {{"text", "PASSED"}}, "PASSED", "green"},
      {"t::b", {{"text", "DELETED"}}, "DELETED", "yellow"},
      {"t::c", {{"text", "passed"}}, "FAILED (unable to fix)", "red"},
      {"t::d", {{"text", "PASSED."}}, "FAILED (unable to fix)", "red"},
      {"t::e", {{"text", " PASSED"}}, "FAILED (unable to fix)", "red"},
      {"t::f", {{"text", "The test needs a network."}}, "FAILED (unable to fix)", "red"},
      {"t::g", {{"nothing", true}}, "FAILED (unable to fix)", "red"},
  };
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    ids.push_back(row.id);
    // The call to array() makes sure that the single step ends up inside a list. Braces around one
    // json value may copy that value instead of wrapping it, depending on the compiler.
    repair_lane(row.id, BltJson::array({row.step}));
  }
  // The second search names t::a, which answered PASSED, and leaves out t::b and others that did
  // not, so the last line can only come from this run and not from the answers.
  failing_tests_answer(failing(ids), failing({"t::a", "t::c"}));
  run();
  // The heading, a line per test, "Fixing tests:", a status line per test, and the line of the
  // run after the repairs.
  ASSERT_EQ(app.entries.size(), 1 + rows.size() + 1 + rows.size() + 1);
  // With seven rows the heading is entry 0, the names are 1 to 7 and the second heading is 8. The
  // status lines therefore start at 2 + 7 = 9 and end at 15, and the last entry is 16.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    expect_status(app.entries[2 + rows.size() + i], rows[i].id, rows[i].status, rows[i].style);
  }
  // A reason is never shown.
  for (const auto& e : app.entries) EXPECT_EQ(e.text.find("network"), std::string::npos);
  // The run after the repairs names what still fails, whatever the answers were.
  expect_plain(app.entries.back(), "\nThe tests still fail after the repairs: t::a, t::c.", "red");
  EXPECT_EQ(result, velkor::env::CheckResult::failed("t::a, t::c\nThe tests ran again after the "
                                                     "repairs, although a repair answered "
                                                     "PASSED."));
}

TEST_F(RepairTests, FailedRepairSaysWhyAndTheNextTestRuns) {
  prepare();
  // The sub test is listed twice on purpose: each entry gets its own session and its own status
  // line. The closing line and the result follow the second list, where it stands once.
  failing_tests_answer(failing({ADD, SUB, SUB}), failing({ADD, SUB}));
  // The error step is not used up, so whichever model is tried gets the 500 and the session cannot
  // run at all. This differs from a model that answers with a reason, and it must not stop the
  // tests that follow.
  repair_lane(ADD, {{{"error", "upstream error"}, {"status", 500}, {"times", 0}}});
  // Setting times to 0 also lets a single scripted answer serve both sub sessions.
  repair_lane(SUB, {{{"text", "PASSED"}, {"times", 0}}});
  LogCapture logs;
  run();
  // Heading, three test lines, "Fixing tests:", the red line of the session that could not run
  // (with the last model's error), a status line for each SUB repair, and the line of the run
  // after the repairs.
  ASSERT_EQ(app.entries.size(), 9u);
  // Entry 5 follows the heading, three names and the second heading. It takes the place of the
  // status line and is a plain entry with one style.
  const FakeApp::Entry& not_run = app.entries[5];
  EXPECT_FALSE(not_run.styled.has_value());
  EXPECT_EQ(not_run.style, "red");
  EXPECT_EQ(not_run.text.rfind("The test repair could not run: ", 0), 0u) << not_run.text;
  EXPECT_NE(not_run.text.find("500"), std::string::npos) << not_run.text;
  EXPECT_EQ(not_run.text.back(), '.');
  expect_status(app.entries[6], SUB, "PASSED", "green");
  expect_status(app.entries[7], SUB, "PASSED", "green");
  const std::string log = logs.text();
  // One error line for the one session that could not run, however many models were tried within
  // it.
  EXPECT_EQ(velkor::testing::count_of(log, "[ERROR] Failed to fix failing test: "), 1u) << log;
  // The line names the error the log records.
  const std::string error = not_run.text.substr(31, not_run.text.size() - 32);
  EXPECT_NE(log.find("[ERROR] Failed to fix failing test: " + error), std::string::npos) << log;
  // The PASSED answers changed nothing: the tests run again still fail.
  EXPECT_EQ(result, velkor::env::CheckResult::failed(
                        ADD + ", " + SUB +
                        "\nThe tests ran again after the repairs, although a repair answered "
                        "PASSED."));
}

// Whatever the sessions answer, the tests run again after them, and that run is decided as the
// first one is.
TEST_F(RepairTests, TheRunAfterTheRepairsDecides) {
  struct Row {
    std::string name;
    BltJson steps;                 // of the add test's session
    std::optional<BltJson> after;  // the search after the repairs; nullopt: none expected
    std::string status;
    std::pair<std::string, std::string> last;  // the last line and its style
    velkor::env::CheckResult result;
  };
  // The note is added to a failed result only, after a repair claimed PASSED or DELETED. The row
  // whose last run passes has a plain passed result.
  const std::string note = "\nThe tests ran again after the repairs, although a repair answered ";
  // The rows set the answer against the state of the files: a claim without an edit, a deletion
  // without a relevant test left, and a reason given although both patches were made. In the last
  // case the status line says failed while the check as a whole passes.
  const std::vector<Row> rows = {
      {"PASSED, nothing changed",
       {{{"text", "PASSED"}}},
       failing({ADD, SUB}),
       "PASSED",
       {"\nThe tests still fail after the repairs: " + ADD + ", " + SUB + ".", "red"},
       velkor::env::CheckResult::failed(ADD + ", " + SUB + note + "PASSED.")},
      {"DELETED, no relevant test left",
       {{{"text", "DELETED"}}},
       BltJson::array(),
       "DELETED",
       {"\nThe test command failed, but no failing tests relevant to the goal were identified.",
        "yellow"},
       velkor::env::CheckResult::failed("the test command failed, and no failing test relevant to "
                                        "the goal was identified." +
                                        note + "DELETED.")},
      {"a reason, both fixed",
       {patch_call("$(($1 + $2 + 1))", "$(($1 + $2))"),
        patch_call("$(($2 - $1))", "$(($1 - $2))"),
        {{"text", "Could not run the tests."}}},
       std::nullopt,
       "FAILED (unable to fix)",
       {"\nTests have passed!", "green"},
       velkor::env::CheckResult::passed()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row needs a clean start. Patches from an earlier row would change what the test
    // command returns, old lanes could answer the same prompts, and old requests would be counted
    // by failing_test_searches().
    velkor::testing::copy_fixture("calc", project.root());
    emulator().clear_model_lanes();
    emulator().clear_requests();
    app.entries.clear();
    prepare();
    failing_tests_answer(failing({ADD}), row.after);
    repair_lane(ADD, row.steps);
    run();
    ASSERT_EQ(app.entries.size(), 5u);
    expect_status(app.entries[3], ADD, row.status,
                  row.status == "PASSED"    ? "green"
                  : row.status == "DELETED" ? "yellow"
                                            : "red");
    expect_plain(app.entries[4], row.last.first, row.last.second);
    EXPECT_EQ(result, row.result);
    // A second search takes place only if the command fails again, so the row without a second
    // list expects exactly one.
    EXPECT_EQ(failing_test_searches(), row.after ? 2u : 1u);
  }
}

TEST_F(RepairTests, ThinkingLevelPicksTheModelList) {
  struct Row {
    std::optional<ThinkingLevel> thinking;  // nullopt: no record
  };
  for (const Row row : {Row{ThinkingLevel::MORE}, Row{ThinkingLevel::FAST}, Row{std::nullopt}}) {
    // The user is added again after the reset, and the app gets the new user's token before any
    // model request is made.
    velkor::testing::reset_emulator();
    const auto user = emulator().add_user({{"email", "t@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
    if (row.thinking) {
      prepare()->thinking = *row.thinking;
    } else {
      // Without a record there is no thinking level to read, and the expected list below is built
      // with the default one. prepare() is left out here because it would create a record.
      app.set_issue(nullptr);
    }
    failing_tests_answer(failing({ADD}), failing({ADD}));
    repair_lane(ADD, {{{"text", "PASSED"}}});
    run();
    const auto expected = llm::get_llm_models(LlmPurpose::REPAIR_TESTS,
                                              row.thinking.value_or(ThinkingLevel::DEFAULT), {});
    const auto requests = repair_requests(ADD);
    ASSERT_FALSE(requests.empty());
    // Only the first request is compared. Its model must be the head of the list for the repair
    // purpose and the row's thinking level.
    EXPECT_EQ(model_of(requests[0]), expected[0].id());
  }
}

TEST_F(RepairTests, FullAutoRefusesAChainedTestCommandWithoutAsking) {
  prepare()->full_auto = true;
  // Only the sub test remains in the second list, because the patch in the session below does
  // repair add.
  failing_tests_answer(failing({ADD}), failing({SUB}));
  // The approval covers the bare test command, not a longer line that starts with it. The refusal
  // does not end the session: the next step patches the file and the last one answers PASSED.
  repair_lane(ADD, {shell_call("sh run_tests.sh && touch pwned"),
                    patch_call("$(($1 + $2 + 1))", "$(($1 + $2))"),
                    {{"text", "PASSED"}}});
  run();
  EXPECT_FALSE(std::filesystem::exists(project.root() / "pwned"));
  EXPECT_TRUE(app.choice_keys.empty());
  // The heading, the test's line, "Fixing tests:", its status line and the run after it (where
  // the sub test still fails).
  ASSERT_EQ(app.entries.size(), 5u);
  expect_status(app.entries[3], ADD, "PASSED", "green");
  EXPECT_EQ(TempProject::read(project.root() / "calc.sh").find("+ 1"), std::string::npos);
}

TEST_F(RepairTests, CancellationStopsAtOnce) {
  prepare();
  failing_tests_answer(failing({ADD, SUB}));
  // The long delay keeps the first repair's request open, so the cancellation arrives while the
  // module is waiting for a model.
  repair_lane(ADD, {{{"text", "PASSED"}, {"delay_ms", 60000}}});
  repair_lane(SUB, {{{"text", "PASSED"}}});
  LogCapture logs;
  std::size_t log_size = 0;
  // The coroutine uses the lambda's captures after its first suspension. That works because the
  // lambda object lives until the end of the whole statement, and run_until_complete() returns
  // only when the coroutine is done.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(velkor::repair_tests::repair_tests(app));
    // Wait until test 1's request is in flight.
    for (int i = 0; i < 1000 && repair_requests(ADD).empty(); ++i) co_await rt::sleep(0.01);
    // The polling loop above ends after about ten seconds at the latest (1000 times 0.01), so a
    // request that was never sent shows up here and not as a hang.
    EXPECT_FALSE(repair_requests(ADD).empty());
    // The length of the log at this moment is kept so that the last check looks only at what is
    // written after the cancellation.
    log_size = logs.text().size();
    task.cancel();
    // The limit of ten seconds is far below the scripted delay of sixty, so the task can only end
    // in time if it does not wait for the answer.
    const bool cancelled = co_await rt::wait_for(velkor::testing::ends_cancelled(task), 10);
    EXPECT_TRUE(cancelled);
  }());
  // A cancellation must not be handled like a repair that could not run, after which the loop goes
  // on to the next test.
  EXPECT_TRUE(repair_requests(SUB).empty());
  EXPECT_EQ(app.entries.size(), 4u);  // nothing after "Fixing tests:"
  EXPECT_EQ(logs.text().find("Failed to fix failing test", log_size), std::string::npos);
}

}  // namespace
