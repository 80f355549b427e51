// The test, lint and build stages, and the checkpoint each stage makes first.

#include <algorithm>
#include <exception>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shown_command.hpp"
#include "velkor/checks/build_check.hpp"
#include "velkor/checks/lint_check.hpp"
#include "velkor/checks/repair_tests.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

namespace logging = platform::runtime::logging;
namespace text = platform::text;
namespace shown_command = ai::tools::shown_command;
using Json = nlohmann::ordered_json;

namespace detail {

Async<void> create_stage_checkpoint(const env::App& app, std::string log_prefix) {
  try {
    // Waits for the job even when cancelled: the record it writes is the one the stage began with.
    co_await platform::runtime::to_thread_waiting(
        [&app] { checkpoints::create_new_checkpoint(app); });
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
  s.worker = [](env::App& app) { return repair_tests::repair_tests(app); };
  s.commands = [](env::App& app) {
    return utils::configured_commands(app.project_config, "testing");
  };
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
  // The lint check runs its commands only when linting is on and a check is set (and the goal
  // changed a file, which is not known before the goal's first model call: a goal is expected
  // to change one); otherwise it says why not and nothing needs approving.
  // A configuration it cannot read is left to the lint check too, which raises the same error.
  s.commands = [](env::App& app) -> std::vector<utils::ConfiguredCommand> {
    std::vector<utils::ConfiguredCommand> commands;
    try {
      const Json section = utils::config_section(app.project_config, "linting");
      if (!utils::config_flag(section, "enabled")) return {};
      commands = utils::configured_commands(app.project_config, "linting");
    } catch (const platform::runtime::ValueError&) {
      return {};
    }
    if (commands.empty() || commands.front().kind != "lint check") return {};
    return commands;
  };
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
  s.commands = [](env::App& app) {
    return utils::configured_commands(app.project_config, "building");
  };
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

// The message of a stage that does not run for the goal of `record`, or nullopt when it runs.
std::optional<std::string> skip_message(env::App& app, const CheckStage& stage,
                                        const env::GoalRecord& record) {
  // The configuration is read first: a broken one raises whatever the flags say.
  std::string command;
  bool enabled = false;
  if (stage.section) {
    const Json section = utils::config_section(app.project_config, *stage.section);
    command = utils::config_text(section, *stage.section, "command");
    enabled = utils::config_flag(section, "enabled");
  }
  for (const auto& [check, line] : record.declined_checks)
    if (check == stage.check) return line;
  if (!stage.section) return std::nullopt;
  if (record.*stage.refusing_flag) return stage.refused_message;
  if (record.*stage.forcing_flag) {
    if (command.empty()) return stage.forced_without_command_message;
    return std::nullopt;
  }
  if (!enabled) return stage.not_enabled_message;
  if (command.empty()) return stage.no_command_message;
  return std::nullopt;
}

// The sentence above a configured command that is not approved on this machine.
std::string unapproved_line(const utils::ConfiguredCommand& command) {
  return "The project's configuration asks to run this " + command.kind +
         " command, which you have not approved on this machine:";
}

// The command that sets `command` in a terminal: the lint stage's takes both of its commands.
std::string setter_of(const utils::ConfiguredCommand& command) {
  if (command.setter == "/linting") return "/linting set \"check command\" \"fix command\"";
  return command.setter + " set";
}

// Why a goal that would run `commands` unapproved cannot go on without anyone to answer, and what
// to do: every command on a line of its own (shown with every character that does not print
// visible), each setter once.
std::string unanswerable_reason(const std::vector<utils::ConfiguredCommand>& commands) {
  std::vector<std::string> setters;
  for (const utils::ConfiguredCommand& command : commands) {
    std::string setter = setter_of(command);
    if (std::find(setters.begin(), setters.end(), setter) == setters.end())
      setters.push_back(std::move(setter));
  }
  const std::string advice =
      "in a terminal (answer y when velkor asks, or " + text::join(setters, ", ") + "), or set " +
      std::string(utils::ALLOW_PROJECT_COMMANDS) + "=1 for a run in a project you trust.";
  if (commands.size() == 1)
    return unapproved_line(commands.front()) + " " + text::visible_controls(commands.front().text) +
           ". Approve it " + advice;
  std::string out =
      "The project's configuration asks to run these commands, which you have not approved on "
      "this machine:";
  for (const utils::ConfiguredCommand& command : commands)
    out += "\n  " + command.kind + ": " + text::visible_controls(command.text);
  return out + "\nApprove them " + advice;
}

Async<bool> is_approved(const env::App& app, const utils::ConfiguredCommand& command) {
  co_return co_await platform::runtime::to_thread([root = app.project_root, cmd = command.text] {
    return utils::is_command_approved(root, cmd);
  });
}

// The question about running `command`, below the sentence `asks`; the answer (y or n). Without
// anyone to answer, the goal fails with `unanswerable`. The command runs at its stage, so the
// question says what the yes allows rather than when.
Async<std::string> ask_to_run(env::App& app, const std::string& asks, const std::string& command,
                              const std::string& unanswerable) {
  app.print("\n" + asks);
  shown_command::print_command(app, command, "the whole command is in .velkor/config.json");
  app.print("\nAllow it to run in this project's goals? (y/n)");
  const std::string answer = co_await app.get_choice({}, unanswerable);
  app.disable_input("Continuing");
  shown_command::print_answer(app, answer);
  co_return answer;
}

// Whether the user lets the stage run `commands`: each one not approved on this machine is shown
// and asked about once, and a yes is kept. Without anyone to answer, the goal fails naming the
// command; nothing of it runs. A no gives the line that said the stage is skipped.
Async<std::optional<std::string>> consented(env::App& app,
                                            const std::vector<utils::ConfiguredCommand>& commands) {
  for (const utils::ConfiguredCommand& command : commands) {
    // Asked again for each: a yes to an earlier one may have approved the same text.
    if (co_await is_approved(app, command)) continue;
    // Shown with every character that does not print visible, so the text approved is the text
    // that runs.
    const std::string unanswerable = unanswerable_reason({command});
    app.expect_an_answer(unanswerable);
    const std::string answer =
        co_await ask_to_run(app, unapproved_line(command), command.text, unanswerable);
    if (answer != "y") {
      std::string skipped = "\nThe " + command.kind + " command was not approved; skipping " +
                            command.setter.substr(1) + " for this goal.";
      app.print(skipped, "yellow");
      co_return skipped;
    }
    try {
      co_await platform::runtime::to_thread(
          [root = app.project_root, cmd = command.text] { utils::approve_command(root, cmd); });
    } catch (const std::exception& e) {
      logging::warning("Could not save the approval of {}: {}", command.text, e.what());
      app.print(
          "\nCould not save the approval, so it holds for this run only: " + std::string(e.what()),
          "red");
    }
  }
  co_return std::nullopt;
}

// Whether `stage` runs for the goal of `record`: what the configuration and the directives say,
// and then the user's consent to each configured command it would run. A no is kept in the
// record, so the stage is skipped and not asked about again; `report_skip` prints the line of a
// stage skipped for any other reason.
Async<bool> stage_runs(env::App& app, const CheckStage& stage, env::GoalRecord& record,
                       bool report_skip) {
  if (auto message = skip_message(app, stage, record)) {
    if (report_skip) app.print(*message, "yellow");
    co_return false;
  }
  if (!stage.commands) co_return true;
  if (auto skipped = co_await consented(app, stage.commands(app))) {
    record.declined_checks.emplace_back(stage.check, std::move(*skipped));
    co_return false;
  }
  co_return true;
}

}  // namespace

Async<void> approve_stage_commands(env::App& app, env::GoalRecord& record) {
  if (!app.answers_prompts()) {
    // Nobody can answer: every command the goal's stages would run unapproved is named at once,
    // so one run tells what a second needs.
    std::vector<utils::ConfiguredCommand> waiting;
    for (const CheckStage& stage : check_stages()) {
      if (skip_message(app, stage, record) || !stage.commands) continue;
      for (utils::ConfiguredCommand& command : stage.commands(app))
        if (!co_await is_approved(app, command)) waiting.push_back(std::move(command));
    }
    if (!waiting.empty()) app.expect_an_answer(unanswerable_reason(waiting));
  }
  for (const CheckStage& stage : check_stages())
    (void)co_await stage_runs(app, stage, record, false);
}

Async<void> run_check_stage(env::App& app, const CheckStage& stage) {
  const auto record = env::require_issue(app);
  if (!co_await stage_runs(app, stage, *record, true)) co_return;
  app.disable_input(stage.status_text);
  co_await create_stage_checkpoint(app, stage.checkpoint_error_log);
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
