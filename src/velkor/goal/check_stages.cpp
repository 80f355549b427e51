// The test, lint and build stages, and the checkpoint each stage makes first.

#include <exception>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "velkor/checks/build_check.hpp"
#include "velkor/checks/lint_check.hpp"
#include "velkor/checks/repair_tests.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

namespace logging = platform::runtime::logging;
using Json = nlohmann::ordered_json;

namespace detail {

Async<void> create_stage_checkpoint(std::string log_prefix) {
  try {
    // Waits for the job even when cancelled: the record it writes is the one the stage began with.
    co_await platform::runtime::to_thread_waiting([] { checkpoints::create_new_checkpoint(); });
  } catch (const std::exception& e) {
    logging::exception("{}{}", log_prefix, e.what());
  }
}

CheckStage test_stage() {
  CheckStage s;
  s.check = "tests";
  s.section = "testing";
  s.refusing_flag = &env::GoalRecord::no_test;
  s.forcing_flag = &env::GoalRecord::test;
  s.refused_message = "\n#no-test directive detected; skipping testing.";
  s.forced_without_command_message =
      "\n#test directive detected but no testing command set (set with /testing); skipping "
      "testing.";
  s.not_enabled_message = "\nTesting not enabled (enable with /testing).";
  s.no_command_message = "\nTesting command not set (set with /testing); skipping testing.";
  s.status_text = "Running tests";
  s.checkpoint_error_log = "Error creating a checkpoint before running tests: ";
  s.worker_error_log = "Test fixer encountered an error: ";
  s.failure_line = "\nThe tests still fail: ";
  s.commit_explanation = "Changed while repairing the tests.";
  // The test repair reads the application itself.
  s.worker = [](env::App&) { return repair_tests::repair_tests(); };
  return s;
}

CheckStage lint_stage() {
  CheckStage s;
  s.check = "lint";
  s.status_text = "Linting code";
  s.checkpoint_error_log = "Error creating a checkpoint before running linting: ";
  s.worker_error_log = "Linter encountered an error: ";
  s.failure_line = "\nThe lint check still fails: ";
  s.commit_explanation = "Changed while repairing the lint errors.";
  s.worker = [](env::App& app) { return lint_check::lint_check(app); };
  return s;
}

CheckStage build_stage() {
  CheckStage s;
  s.check = "build";
  s.section = "building";
  s.refusing_flag = &env::GoalRecord::no_build;
  s.forcing_flag = &env::GoalRecord::build;
  s.refused_message = "\n#no-build directive detected; skipping build.";
  s.forced_without_command_message =
      "\n#build directive detected but no build command set (set with /building); skipping "
      "build.";
  s.not_enabled_message = "\nBuilding not enabled (enable with /building).";
  s.no_command_message = "\nBuild command not set (set with /building); skipping build.";
  s.status_text = "Building project";
  s.checkpoint_error_log = "Error creating a checkpoint before building: ";
  s.worker_error_log = "Build encountered an error: ";
  s.failure_line = "\nThe build still fails: ";
  s.commit_explanation = "Changed while repairing the build.";
  s.worker = [](env::App& app) { return build_check::build_check(app); };
  return s;
}

const std::vector<CheckStage>& check_stages() {
  static const std::vector<CheckStage> stages = {test_stage(), lint_stage(), build_stage()};
  return stages;
}

std::string failed_check_line(const env::FailedCheck& failed) {
  for (const CheckStage& stage : check_stages())
    if (stage.check == failed.check) return stage.failure_line + failed.last_result;
  return "\nThe " + failed.check + " check still fails: " + failed.last_result;
}

namespace {

// The message of a stage that does not run, or nullopt when it runs.
std::optional<std::string> skip_message(env::App& app, const CheckStage& stage) {
  if (!stage.section) return std::nullopt;
  const Json section = utils::config_section(app.project_config, *stage.section);
  const std::string command = utils::config_text(section, *stage.section, "command");
  const bool enabled = utils::config_flag(section, "enabled");
  const auto record = env::require_issue(app);
  if ((*record).*stage.refusing_flag) return stage.refused_message;
  if ((*record).*stage.forcing_flag) {
    if (command.empty()) return stage.forced_without_command_message;
    return std::nullopt;
  }
  if (!enabled) return stage.not_enabled_message;
  if (command.empty()) return stage.no_command_message;
  return std::nullopt;
}

}  // namespace

Async<void> run_check_stage(env::App& app, const CheckStage& stage) {
  if (auto message = skip_message(app, stage)) {
    app.print(*message, "yellow");
    co_return;
  }
  const auto record = env::require_issue(app);
  app.disable_input(stage.status_text);
  co_await create_stage_checkpoint(stage.checkpoint_error_log);
  // The record's modified files only grow, in order: what this stage added comes last.
  const std::size_t changed_before = record->modified_files().size();
  env::CheckResult result;
  try {
    result = co_await stage.worker(app);
  } catch (const std::exception& e) {
    logging::exception("{}{}", stage.worker_error_log, e.what());
    // A repair that could not finish leaves its check failing.
    result = env::CheckResult::failed(e.what());
  }
  const std::vector<std::string> changed = record->modified_files();
  for (std::size_t i = changed_before; i < changed.size(); ++i)
    record->check_changes.emplace_back(changed[i], stage.check);
  if (result.state == env::CheckResult::State::FAILED)
    record->failed_checks.push_back({stage.check, result.last_result});
}

}  // namespace detail

Async<void> run_repair_tests(env::App& app) {
  static const detail::CheckStage stage = detail::test_stage();
  co_await detail::run_check_stage(app, stage);
}

Async<void> run_lint_check(env::App& app) {
  static const detail::CheckStage stage = detail::lint_stage();
  co_await detail::run_check_stage(app, stage);
}

Async<void> run_build_check(env::App& app) {
  static const detail::CheckStage stage = detail::build_stage();
  co_await detail::run_check_stage(app, stage);
}

}  // namespace velkor::goal_pipeline
