/*
 * Brings the project to a passing lint check in rising steps: the check alone, then the configured
 * fixer and a second check, then a model session and a final check. A later step starts only while
 * the check still fails, and a command that cannot run ends the stage as failed. The goal's
 * modified files decide whether anything runs and are the files the model is told to keep to. The
 * model's reply shapes the messages, while the exit status of the final check gives the result.
 */
#include "velkor/checks/lint_check.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/check_runs.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::lint_check {

namespace text = platform::text;
using Json = nlohmann::ordered_json;

std::string build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                         const std::vector<std::string>& modified_files) {
  std::string out =
      "\n# Task\n"
      "You are a linting assistant with access to filesystem tools. Your task is to run the "
      "project's linter and fix only the issues that remain after the standard fixer has been "
      "tried (if there is one).\n"
      "\nRun the exact commands below with the `open_shell` tool (verbatim, no added flags or "
      "redirection):\n";
  out += "  - Lint check: `" + check_cmd + "`\n";
  // Without a fixer the prompt lists no fix command, and step 2 of the loop below is worded to be
  // skipped then.
  out += fix_cmd.empty() ? "\n" : "  - Lint fix: `" + fix_cmd + "`\n\n";
  out += "\n";
  // An empty list sets no limit on the files; otherwise the limit is an instruction to the model,
  // not something this code enforces.
  if (modified_files.empty()) {
    out += "\n";
  } else {
    out += "\nOnly inspect and modify the following files. Ignore issues in any other files:\n";
    std::vector<std::string> lines;
    lines.reserve(modified_files.size());
    for (const auto& path : modified_files) lines.push_back("  - " + path);
    out += text::join(lines, "\n");
    out += "\n\n";
  }
  // The two answers asked for at the end are the ones read later: print_model_verdict and
  // lint_check compare with the exact word, and print_model_verdict splits anything else at
  // commas. A change to the wording here needs the same change there.
  out +=
      "\nFollow this loop strictly a maximum of 3 times or until the\n"
      "lint check reports no errors (for the target files if provided):\n"
      "  1) Run the lint check command.\n"
      "  2) If errors are reported and a fix command is available, run the fix command.\n"
      "  3) Re-run the lint check to see whether issues remain.\n"
      "  4) If issues persist, make precise edits with the available tools:\n"
      "     - `view_file` to inspect the files\n"
      "     - `patch_file` and `pattern_replace` to apply fixes\n"
      "  5) Repeat steps 1 to 4 until the lint check succeeds or a maximum of 3 times.\n"
      "\nImportant restrictions:\n"
      "- Use `open_shell` with the linting commands exactly as provided so they pass the safety "
      "allow-list.\n"
      "- Do not alter the linting commands or add flags, and do not use output redirection.\n"
      "\n# Output\n"
      "- If all linting errors are fixed, respond with the single word \"SUCCESS\".\n"
      "- If after 3 attempts linting errors still remain, respond with a single string holding a "
      "comma separated list of the relative file paths of the files that failed the linting "
      "checks.\n";
  return out;
}

namespace {

// Where the deterministic part of the stage left the project.
enum class Deterministic { PASSED, COULD_NOT_RUN, STILL_FAILING };

// `state` tells which of the other two members is filled; PASSED leaves both empty. check_and_fix
// builds it by position, so the order of the members matters.
struct CheckAndFix {
  Deterministic state;
  std::string why_not_run;     // COULD_NOT_RUN: the command that could not run
  utils::ShellResult failing;  // STILL_FAILING: the check's last run
};

// In lower case because last_lines puts it into its text as given; run_again capitalises it where
// it begins a sentence.
constexpr std::string_view LINT = "the lint check";
// Used for the first check, the check after the fixer and the run after the repair, so a command
// that cannot run reads the same at each of them.
constexpr std::string_view CHECK_NOT_RUN = "the lint command failed or timed out.";
constexpr std::string_view CHECK_NOT_RUN_LINE = "\nLinting command failed or timed out.";

// The check, and when it fails the fixer followed by a second check; says what it printed.
platform::runtime::Async<CheckAndFix> check_and_fix(env::App& app, const std::string& check_cmd,
                                                    const std::string& fix_cmd) {
  utils::ShellResult initial = co_await utils::run_shell_command(check_cmd);
  if (initial.error) {
    app.print(CHECK_NOT_RUN_LINE, "red");
    co_return CheckAndFix{Deterministic::COULD_NOT_RUN, std::string(CHECK_NOT_RUN), {}};
  }
  // Nothing is printed on a pass, here or after the fixer: lint_check shows the green line for
  // both. The runs that could not be made print their red line in this function instead.
  if (initial.returncode == 0) co_return CheckAndFix{Deterministic::PASSED, {}, {}};
  // With no fixer nothing has changed since the first run, so its output still describes the
  // project and a second check is not needed.
  if (fix_cmd.empty()) co_return CheckAndFix{Deterministic::STILL_FAILING, {}, std::move(initial)};
  // The fixer's own exit status says nothing: the second check decides.
  const utils::ShellResult fixed = co_await utils::run_shell_command(fix_cmd);
  if (fixed.error) {
    app.print("\nLinting fix command failed or timed out.", "red");
    co_return CheckAndFix{
        Deterministic::COULD_NOT_RUN, "the lint fix command failed or timed out.", {}};
  }
  // This run replaces the first as the evidence, because the fixer may have changed the files. A
  // check that exits with 1, a fixer that exits with 1 and a second check that exits with 0 count
  // as PASSED.
  utils::ShellResult recheck = co_await utils::run_shell_command(check_cmd);
  if (recheck.error) {
    app.print(CHECK_NOT_RUN_LINE, "red");
    co_return CheckAndFix{Deterministic::COULD_NOT_RUN, std::string(CHECK_NOT_RUN), {}};
  }
  if (recheck.returncode == 0) co_return CheckAndFix{Deterministic::PASSED, {}, {}};
  co_return CheckAndFix{Deterministic::STILL_FAILING, {}, std::move(recheck)};
}

// The model's reply as text; a reply that is not text (null) is no token, and names no file.
platform::runtime::Async<std::string> ask_model_to_fix(
    const std::shared_ptr<env::GoalRecord>& record, const std::string& check_cmd,
    const std::string& fix_cmd, const std::vector<std::string>& modified_files) {
  ai::model_call::ModelParams params;
  // These are the tools that build_prompt names in its instructions; one renamed or removed here
  // has to change in the prompt too.
  params.tools =
      std::vector<std::string>{"view_file", "patch_file", "pattern_replace", "open_shell"};
  const std::vector<Json> ai_result = co_await ai::ask_model::ask_model(
      ai::llm::get_llm_models(enums::LlmPurpose::LINT_CHECK, enums::ThinkingLevel::DEFAULT,
                              record ? record->llm_family : std::nullopt),
      build_prompt(check_cmd, fix_cmd, modified_files), std::move(params));
  const Json& reply = ai::model_call::first_reply(ai_result);
  co_return reply.is_string() ? reply.get<std::string>() : std::string();
}

// The model's word: "SUCCESS", or the comma-separated files that still fail, one a line.
void print_model_verdict(env::App& app, const std::string& reply_text) {
  // The comparison is exact, as it is for `claimed` in lint_check. The two must agree: run_again
  // stays silent on a pass after a claimed success because this green line has been shown already.
  if (reply_text == "SUCCESS") {
    app.print(LINTING_PASS_MSG, "green");
    return;
  }
  app.print("\nThe following files still have linting errors:", "red");
  // "a.cpp,b.cpp" is printed as two lines, each indented by two blanks.
  std::vector<std::string> file_list = text::split(reply_text, ",");
  for (auto& piece : file_list) piece = "  " + piece;
  app.print(text::join(file_list, "\n"));
}

}  // namespace

platform::runtime::Async<env::CheckResult> lint_check(env::App& app) {
  // The pointer is kept for the whole stage, so the file list and the model family come from the
  // same goal across all the awaits.
  const auto record = app.issue();
  const Json linting = utils::config_section(app.project_config, "linting");
  if (!utils::config_flag(linting, "enabled")) {
    app.print("\nLinting not enabled (enable with /linting).", "yellow");
    co_return env::CheckResult{};
  }
  const std::string check_cmd = utils::config_text(linting, "linting", "check");
  const std::string fix_cmd = utils::config_text(linting, "linting", "fix");
  if (check_cmd.empty()) {
    app.print("\nLinting command not specified.", "yellow");
    co_return env::CheckResult{};
  }
  // One copy, taken under the record's lock, serves the gate and the prompt.
  const std::vector<std::string> modified_files =
      record ? record->modified_files() : std::vector<std::string>{};
  // Without modified files no command runs, so the result is the default one and not passed(). The
  // two exits above return the same but say why in yellow; this one is silent.
  if (modified_files.empty()) co_return env::CheckResult{};

  const CheckAndFix deterministic = co_await check_and_fix(app, check_cmd, fix_cmd);
  switch (deterministic.state) {
    case Deterministic::COULD_NOT_RUN:
      // The red line was printed by check_and_fix, so only the result is made here.
      co_return env::CheckResult::failed(deterministic.why_not_run);
    case Deterministic::PASSED:
      app.print(LINTING_PASS_MSG, "green");
      co_return env::CheckResult::passed();
    case Deterministic::STILL_FAILING:
      break;
  }
  std::string reply;
  try {
    // Only the model session is inside the try block. Errors thrown by the commands before it, or
    // by the run after it, pass to the caller and are not reported as a failed repair.
    reply = co_await ask_model_to_fix(record, check_cmd, fix_cmd, modified_files);
  } catch (const std::exception& e) {
    // No repair ran, so nothing runs again: the check's own output says why it fails.
    co_return check_runs::repair_not_run(app, "lint", e.what(),
                                         check_runs::last_lines(deterministic.failing, LINT));
  }
  // Shown before the final check, whose outcome may contradict it. After "SUCCESS" and an exit
  // status of 1, the green line is followed by the red "The lint check still fails after the
  // repair." and the result is failed.
  print_model_verdict(app, reply);
  // The final check uses `check_cmd` without the fixer. RunAgain holds only views, and the ones
  // given here refer to constants that outlast the awaited run; a text built on the spot would
  // have to live as long.
  co_return co_await check_runs::run_again(app, check_cmd, reply == "SUCCESS",
                                           {.subject = LINT,
                                            .passed_line = LINTING_PASS_MSG,
                                            .not_run_line = CHECK_NOT_RUN_LINE,
                                            .not_run_result = CHECK_NOT_RUN});
}

}  // namespace velkor::lint_check
