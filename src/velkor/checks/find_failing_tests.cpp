/*
 * Runs the configured test command and turns a failing run into a list of test entries by having a
 * model read its output. A run that exits with 0 or cannot be made ends before a model is chosen.
 * Otherwise the goal's record supplies the changes, the goal text and the model family, and the
 * whole run result goes into the prompt. The reply is checked only as far as `tests` being an
 * array; the entries themselves are handed on unexamined.
 */
#include "velkor/checks/find_failing_tests.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::find_failing_tests {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view ERROR_PREFIX = "LLM call failed while extracting failing tests: ";

// The restated goal when there is one, else the goal as typed; "" without a record.
std::string goal_text(const std::shared_ptr<env::GoalRecord>& record) {
  if (!record) return "";
  // An empty restated goal counts as none, so the typed goal is used and the prompt's goal section
  // does not end up blank.
  if (record->clarified_goal && !record->clarified_goal->empty()) return *record->clarified_goal;
  return record->goal;
}

// The model's `tests` list: the first reply must be an object; no entry gives an empty list.
std::vector<Json> reply_tests(const std::vector<Json>& ai_result) {
  const Json& reply = ai::model_call::first_reply(ai_result);
  // Both errors thrown here are raised inside find_failing_tests' try block, so they reach its
  // caller wrapped in the prefixed RuntimeError.
  if (!reply.is_object()) throw rt::ValueError("The model's reply is not an object.");
  const auto it = reply.find("tests");
  if (it == reply.end()) return {};
  // A missing `tests` means no entries, but one that is present and null is refused here.
  if (!it->is_array()) throw rt::ValueError("The model's 'tests' is not a list.");
  return it->get<std::vector<Json>>();
}

}  // namespace

std::string build_filter_section(bool filter, const std::shared_ptr<env::GoalRecord>& record) {
  // Without filtering the record is not read at all, so neither the changes nor the goal reach the
  // prompt.
  if (!filter) {
    return "No filtering required, return the complete list of all failing tests. Don't include "
           "tests that pass.\n";
  }
  const Json deltas = record ? record->deltas : Json::array();
  std::string out =
      "\nFilter the list of test identifiers based on the following logic:\n"
      "- If the stated goal below does not say which tests should be run or fixed, include only "
      "the tests that cover the modified files listed below.\n\n"
      "- If the stated goal says which tests should be considered, filter the tests by the "
      "goal's instructions.\n\n"
      "- If test files are in the list of modified files, always include those tests.\n\n"
      "- Never include tests that pass.\n\n"
      "## Modified Files\n";
  // `empty()` is true for a JSON null as well as for an empty array, so neither reaches
  // collate_deltas. Without a record the section keeps its full form, with this sentence and an
  // empty goal.
  out += deltas.empty() ? std::string("No files were modified.")
                        : goal_helpers::collate_deltas(deltas);
  out += "\n\n## Goal\n";
  out += goal_text(record);
  out += "\n";
  return out;
}

std::string build_prompt(const std::string& stored_cmd, const utils::ShellResult& result,
                         bool filter, const std::shared_ptr<env::GoalRecord>& record) {
  std::string out =
      "\n# Task\n"
      "Extract the list of failing tests from the test output below, filtered as the filtering "
      "instructions below say. For each failing test, construct a `test_id` and a short "
      "explanation (<150 chars) of why it failed. Each `test_id` must be constructed so that it "
      "uniquely identifies the test in the project's testing setup (for example "
      "'relative/file/path::test_name_or_function' is suitable when the project uses pytest).\n"
      "\nExecuted Test Command: `";
  out += stored_cmd;
  out += "`\n\n# Test Output\n```json\n";
  // As JSON, the line breaks in the test output become escapes, so a row of backticks printed by a
  // test cannot stand on a line of its own and close the fence.
  out += text::dumps_indent(utils::to_json(result), 2);
  out += "\n```\n\n# Filtering Instructions\n";
  out += build_filter_section(filter, record);
  out +=
      "\n# Output Instructions\n"
      "Your output should be a valid JSON object that conform to the schema below;\n"
      "return only raw JSON without any markdown fences or code blocks:\n"
      "\n```json\n";
  // This is the same schema object that find_failing_tests sets as `response_format`, so the
  // prompt and the requested format change together.
  out += text::dumps_indent(reply_schemas::FailedTestList.json_schema(), 2);
  out +=
      "\n```\n"
      "\nIf there are no failing tests, or none can be identified that meet the conditions "
      "above, set the `tests` property of the output JSON object to an empty array.\n";
  return out;
}

platform::runtime::Async<std::optional<FailingTests>> find_failing_tests(const env::App& app,
                                                                         bool filter) {
  const std::string stored_cmd = utils::config_text(
      utils::config_section(app.project_config, "testing"), "testing", "command");
  // Held in a local across the awaits, so the model family and the prompt come from one record
  // even if the application moves to another goal while the tests run.
  const auto record = app.issue();
  if (stored_cmd.empty()) co_return std::nullopt;

  logging::info("Running test command for failing-test extraction: {}", stored_cmd);
  const utils::ShellResult result = co_await utils::run_shell_command(stored_cmd);
  // The result is empty here rather than a FailingTests without entries, which would mean a
  // failing run in which no test was identified.
  if (result.error) {
    logging::warning("Failed to run tests");
    co_return std::nullopt;
  }
  // An absent exit status is not equal to 0, so such a run goes on to the model instead of
  // counting as passed.
  if (result.returncode == 0) {
    logging::info("No failing tests");
    co_return FailingTests{.command_passed = true, .tests = {}};
  }

  std::vector<Json> tests;
  try {
    const auto models =
        ai::llm::get_llm_models(enums::LlmPurpose::FAILING_TESTS, enums::ThinkingLevel::DEFAULT,
                                record ? record->llm_family : std::nullopt);
    std::string prompt = build_prompt(stored_cmd, result, filter, record);
    ai::model_call::ModelParams params;
    params.response_format = &reply_schemas::FailedTestList;
    const std::vector<Json> ai_result =
        co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
    tests = reply_tests(ai_result);
    logging::info("Found {} relevant failing tests.", tests.size());
  } catch (const std::exception& e) {
    // The try block spans choosing the models, building the prompt, the call and the reading of
    // the reply. A reply that is a bare array thus ends as "LLM call failed while extracting
    // failing tests: The model's reply is not an object."
    const std::string message = std::string(ERROR_PREFIX) + e.what();
    logging::exception("{}", message);
    throw rt::with_cause(rt::RuntimeError(message), std::current_exception());
  }
  co_return FailingTests{.command_passed = false, .tests = std::move(tests)};
}

}  // namespace velkor::find_failing_tests
