#pragma once
// Runs the project's test command and, when it fails, has a model read the failing tests from the
// run's output, filtered to those that matter for the current goal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::env {
class App;
class GoalRecord;
}  // namespace velkor::env

namespace velkor::find_failing_tests {

// The outcome of a run that could be made. `command_passed` is true exactly when the command
// exited with 0, and `tests` is then empty; otherwise `tests` is the model's list as decoded (its
// order, duplicates and extra keys kept; possibly empty), so that a failed run is never taken for
// a passing one.
struct FailingTests {
  bool command_passed = false;
  std::vector<nlohmann::ordered_json> tests;
};

// Nothing when no test command is configured (nothing runs, nothing is logged) or when the run
// could not be made. A failure of the model step raises RuntimeError "LLM call failed while
// extracting failing tests: <error>" with the error as its cause; errors before it (reading the
// configuration, a bad time-out setting) and cancellation pass unchanged.
platform::runtime::Async<std::optional<FailingTests>> find_failing_tests(const env::App& app,
                                                                         bool filter = true);

// The extraction prompt for the trimmed command and its run result; `record` is the goal's (none
// before the first goal).
std::string build_prompt(const std::string& stored_cmd, const utils::ShellResult& result,
                         bool filter, const std::shared_ptr<env::GoalRecord>& record);

// The prompt's filtering instructions; with `filter` they hold the goal record's changes and goal.
std::string build_filter_section(bool filter, const std::shared_ptr<env::GoalRecord>& record);

}  // namespace velkor::find_failing_tests
