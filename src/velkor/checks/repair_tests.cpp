#include "velkor/checks/repair_tests.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/check_runs.hpp"
#include "velkor/checks/find_failing_tests.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::repair_tests {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;
using Json = nlohmann::ordered_json;

namespace {

// The test's identifier as text; strict validation makes it one already.
std::string test_id_text(const Json& test) {
  if (!test.is_object() || !test.contains("test_id")) throw rt::KeyError("'test_id'");
  const Json& id = test["test_id"];
  return id.is_string() ? id.get<std::string>() : platform::text::dumps(id);
}

struct Status {
  std::string_view text;
  std::string_view style;
  bool repaired = false;
};

// Exact comparison: a reply that is not text (null) is no token either.
Status status_of(const Json& answer) {
  if (answer.is_string()) {
    const auto& s = answer.get_ref<const std::string&>();
    if (s == "PASSED") return {"PASSED", "green", true};
    if (s == "DELETED") return {"DELETED", "yellow", true};
  }
  return {"FAILED (unable to fix)", "red", false};
}

// The test's name for the outcome line; never raises, since a session's error is already logged.
std::string named_id(const Json& test) {
  try {
    return test_id_text(test);
  } catch (const std::exception&) {
    return platform::text::dumps(test);
  }
}

// The tests named in the outcome line: the first few, each once.
std::string named_tests(const std::vector<std::string>& ids) {
  constexpr std::size_t SHOWN = 10;
  std::vector<std::string> unique;
  for (const auto& id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  std::vector<std::string> shown(
      unique.begin(), unique.begin() + static_cast<std::ptrdiff_t>(std::min(SHOWN, unique.size())));
  std::string text = platform::text::join(shown, ", ");
  if (unique.size() > SHOWN) text += " and " + std::to_string(unique.size() - SHOWN) + " more";
  return text;
}

// The clarified goal when there is one, else the goal as given ("No goal" without a record).
std::string goal_of(const std::shared_ptr<env::GoalRecord>& record) {
  if (!record) return "No goal";
  return record->clarified_goal && !record->clarified_goal->empty() ? *record->clarified_goal
                                                                    : record->goal;
}

}  // namespace

// One straight template: the failing test, the command, the rules, then the goal and its changes.
std::string build_prompt(const env::App& app, const std::string& failing_test_id) {
  const std::string test_cmd = utils::config_text(
      utils::config_section(app.project_config, "testing"), "testing", "command");
  const auto record = app.issue();
  const std::string goal = goal_of(record);
  const Json deltas = record ? record->deltas : Json::array();

  std::string out =
      "\n# Task\n"
      "You are a coding and testing assistant with access to filesystem tools.\n"
      "Your task is to fix the following test:\n"
      "\n";
  out += failing_test_id;
  out +=
      "\n"
      "\nExecute the test command below, or a modified version of it, with the `open_shell` tool "
      "to run the test and receive its output.\n"
      "\nTest command: `";
  out += test_cmd;
  out +=
      "`\n"
      "\nWhere possible, use parameters to run specific tests to increase efficiency.\n"
      "\nYou must determine whether the test fails because of the test itself or because of the "
      "code being tested. To help you decide, you are given the goal that the user set, whose "
      "code changes may have caused the failure, the list of files that were modified to fulfil "
      "the goal, and a summary of the change made to each file.\n"
      "\nUse the following guidelines to decide whether the test or the code being tested should "
      "be changed:\n"
      "- If the goal gives instructions about tests, follow them.\n\n"
      "- If the test fails because of a setup issue rather than a logical error (for example a "
      "bad or missing mock), always fix the test; never change the underlying code to make it "
      "easier to test or mock.\n\n"
      "- If the test fails because the code being tested was changed to satisfy the goal, change "
      "the test, and the code if required, in line with the goal.\n\n"
      "- If the test is no longer relevant because of changes to the underlying code, delete "
      "it.\n\n"
      "- If the test itself was changed to satisfy the goal, assume that the underlying code is "
      "correct and change the test so that it passes.\n\n"
      "- In all other cases, study the code and the test to decide what to change so that the "
      "test passes.\n\n"
      "Iterate over the following steps strictly a maximum of 3 times:\n"
      "\n"
      "1) Run the identified failing test using the `open_shell` tool.\n\n"
      "2) Inspect the test's output and decide what must be done, using the guidelines above.\n\n"
      "3) Make precise edits to the test or the underlying code with the available tools so that "
      "the test passes.\n\n"
      "4) Re-run the test to verify whether it passes.\n\n"
      "5) Repeat steps 1 to 4 until the test passes or a maximum of 3 times.\n\n"
      "\n## Output\n"
      "- If the test passes, respond with the single word \"PASSED\".\n"
      "- If the test was deleted, respond with the single word \"DELETED\".\n"
      "- If after 3 attempts the test still fails, respond with a short description (<150 chars) "
      "of why it failed.\n"
      "\n# Goal\n";
  out += goal;
  out += "\n\n# Modified Files\n";
  out += goal_helpers::collate_deltas(deltas);
  out +=
      "\n"
      "\n# Available Tools\n"
      "- `fetch_summaries`: To get summaries of files.\n"
      "- `view_file`: To read the contents of a file.\n"
      "- `patch_file`: To perform a precise find-and-replace on a file's content.\n"
      "- `pattern_replace`: To perform a regex based find-and-replace.\n"
      "- `save_file`: To create a new file or completely overwrite an existing one.\n"
      "- `remove_file`: To delete a file.\n"
      "- `open_shell`: To execute allowed shell commands.\n"
      "\nAlways use `fetch_summaries` to study a file's summary first, before you read the file's\n"
      "contents with `view_file` or a shell command.\n";
  return out;
}

namespace {

// How a run of the tests is decided, the first one and the one after the repairs alike; nullopt
// when it named failing tests. Prints what it decided.
std::optional<env::CheckResult> decided(
    env::App& app, const std::optional<find_failing_tests::FailingTests>& outcome) {
  if (!outcome) {
    app.print("\nFailed to run tests.", "red");
    return env::CheckResult::failed("the tests could not be run.");
  }
  if (outcome->command_passed) {
    app.print("\nTests have passed!", "green");
    return env::CheckResult::passed();
  }
  // A failed run is never reported as passing, also when no failing test was named.
  if (outcome->tests.empty()) {
    app.print(
        "\nThe test command failed, but no failing tests relevant to the goal were identified.",
        "yellow");
    return env::CheckResult::failed(
        "the test command failed, and no failing test relevant to the goal was identified.");
  }
  return std::nullopt;
}

// The tests run again after the repairs, found and decided as the first run was; `claimed` is the
// success a repair answered ("PASSED" before "DELETED"), if any.
platform::runtime::Async<env::CheckResult> run_again(env::App& app,
                                                     std::optional<std::string_view> claimed) {
  const auto outcome = co_await find_failing_tests::find_failing_tests(app);
  env::CheckResult result;
  if (auto first = decided(app, outcome)) {
    result = std::move(*first);
  } else {
    std::vector<std::string> ids;
    for (const Json& test : outcome->tests) ids.push_back(named_id(test));
    const std::string named = named_tests(ids);
    app.print("\nThe tests still fail after the repairs: " + named + ".", "red");
    result = env::CheckResult::failed(named);
  }
  if (claimed && outcome && result.state == env::CheckResult::State::FAILED) {
    result.last_result = check_runs::contradicted(
        result.last_result, "The tests ran again after the repairs, although a repair answered " +
                                std::string(*claimed) + ".");
  }
  co_return result;
}

}  // namespace

platform::runtime::Async<env::CheckResult> repair_tests(env::App& app) {
  const auto outcome = co_await find_failing_tests::find_failing_tests(app);
  if (auto result = decided(app, outcome)) co_return *result;

  app.print("\nThe following tests failed:", "yellow");
  for (const Json& test : outcome->tests) app.print("  " + test_id_text(test), "white");

  ai::model_call::ModelParams params;
  params.tools =
      std::vector<std::string>{"fetch_summaries", "view_file",       "patch_file", "save_file",
                               "remove_file",     "pattern_replace", "open_shell"};
  app.print("\nFixing tests:", "bold");

  // A session that failed shows no status line, and its test still fails.
  std::vector<std::string> still_failing;
  bool answered = false;
  std::optional<std::string_view> claimed;
  for (const Json& test : outcome->tests) {
    try {
      const auto record = app.issue();
      const auto models =
          ai::llm::get_llm_models(enums::LlmPurpose::REPAIR_TESTS,
                                  record ? record->thinking : enums::ThinkingLevel::DEFAULT,
                                  record ? record->llm_family : std::nullopt);
      const std::string test_id = test_id_text(test);
      const std::vector<Json> ai_result =
          co_await ai::ask_model::ask_model(models, build_prompt(app, test_id), params);
      const Status status = status_of(ai::model_call::first_reply(ai_result));
      platform::tui::StyledText line;
      line.append("  " + test_id + ": ", "white");
      line.append(status.text, status.style);
      app.print(line);
      answered = true;
      if (status.repaired && (!claimed || status.text == "PASSED")) claimed = status.text;
    } catch (const std::exception& e) {
      logging::exception("Failed to fix failing test: {}", e.what());
      // Said where the session's status line would stand: an outage, the balance or a proxy
      // error must not look like a repair that tried and failed.
      app.print(goal_helpers::repair_not_run_line("test", e.what()), "red");
      still_failing.push_back(named_id(test));
    }
  }
  // No session answered, so nothing was repaired and nothing runs again.
  if (!answered) co_return env::CheckResult::failed(named_tests(still_failing));
  // Whatever the sessions answered, the tests' own run decides.
  co_return co_await run_again(app, claimed);
}

}  // namespace velkor::repair_tests
