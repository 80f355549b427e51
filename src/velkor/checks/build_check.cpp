/*
 * Runs the project's configured build command and, when it exits with a failure, lets a model with
 * file and shell tools try to repair it. A clean first run, or one that could not complete, ends
 * the check before a model is asked. Otherwise the command and its output become the prompt, and
 * the model's last word is only a claim: the result returned comes from the shared rerun step,
 * which receives the same command. If asking the model throws, the check ends with the first run's
 * output instead.
 */
#include "velkor/checks/build_check.hpp"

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

namespace velkor::build_check {

using Json = nlohmann::ordered_json;

// The command goes in verbatim between backticks and the result as JSON indented by 2. The tool
// names and the word "SUCCESS" are a contract with build_check(), which offers the same four tools
// and compares the reply with that word, so change both together.
std::string build_prompt(const std::string& build_cmd, const utils::ShellResult& result) {
  std::string out =
      "\n# Task\n"
      "You are a build assistant with access to filesystem tools. Your task is to get the "
      "project to build successfully.\n"
      "\nIterate over the following steps strictly a maximum of 5 times:\n"
      "    1) If the build failed, inspect the relevant files using `view_file`.\n"
      "    2) Apply precise edits using `patch_file` or `pattern_replace` where necessary to fix "
      "the build issue. *Do not* modify files using shell commands.\n"
      "    3) Other operations, such as installing libraries or packages, may be needed to get "
      "the project to build: use `open_shell` for such tasks.\n"
      "    4) Re-run the build command using `open_shell` to verify whether issues remain.\n"
      "    5) Repeat steps 1 to 4 until the build succeeds or a maximum of 5 times.\n"
      "\nBuild command: `";
  out += build_cmd;
  out +=
      "`\n"
      "\nImportant restrictions:\n"
      "- Only modify files necessary to get the build to succeed.\n"
      "\nAvailable tools:\n"
      "- `view_file`: To read the contents of files.\n"
      "- `patch_file`: To edit a file.\n"
      "- `pattern_replace`: To make regex based replacements in a file.\n"
      "- `open_shell`: To execute shell commands.\n"
      "\n# Context\n"
      "The previous build run produced the following output:\n"
      "```json\n";
  out += platform::text::dumps_indent(utils::to_json(result), 2);
  out +=
      "\n```\n"
      "\n# Output\n"
      "- If the build succeeds, respond with the single word \"SUCCESS\".\n"
      "- If after 5 attempts the build still fails, respond with a short description (<150 "
      "chars) of why the build failed.\n";
  return out;
}

namespace {

// These views point at string literals, so they stay valid however long the coroutine is
// suspended. The first run and the rerun share them, which keeps their wording the same.
constexpr std::string_view BUILD = "the build";
constexpr std::string_view NOT_RUN = "the build failed or timed out.";
constexpr std::string_view NOT_RUN_LINE = "\nProject build failed or timed out.";
constexpr std::string_view PASSED_LINE = "\nProject build succeeded!";

}  // namespace

// `app` is held by reference across every suspension, so it must outlive the returned task.
platform::runtime::Async<env::CheckResult> build_check(env::App& app) {
  const auto record = app.issue();
  const std::string build_cmd = utils::config_text(
      utils::config_section(app.project_config, "building"), "building", "command");
  const utils::ShellResult initial_result = co_await utils::run_shell_command(build_cmd);
  // Tested before the return code, so a run with an error never counts as passed, even if its code
  // is 0.
  if (initial_result.error) {
    app.print(NOT_RUN_LINE, "red");
    co_return env::CheckResult::failed(std::string(NOT_RUN));
  }
  if (initial_result.returncode == 0) {
    app.print(PASSED_LINE, "green");
    co_return env::CheckResult::passed();
  }

  ai::model_call::ModelParams params;
  params.tools =
      std::vector<std::string>{"view_file", "patch_file", "pattern_replace", "open_shell"};
  // Declared outside the try block because the reply is read after it.
  std::vector<Json> ai_result;
  // Choosing the models and building the prompt also happen inside the try, so a std::exception
  // from either ends the check the same way.
  try {
    ai_result = co_await ai::ask_model::ask_model(
        ai::llm::get_llm_models(enums::LlmPurpose::BUILD_CHECK, enums::ThinkingLevel::DEFAULT,
                                record ? record->llm_family : std::nullopt),
        build_prompt(build_cmd, initial_result), std::move(params));
  } catch (const std::exception& e) {
    // No repair ran, so nothing runs again: the build's own output says why it fails.
    co_return check_runs::repair_not_run(app, "build", e.what(),
                                         check_runs::last_lines(initial_result, BUILD));
  }
  const Json& reply = ai::model_call::first_reply(ai_result);
  // A reply that is not text (null) is shown as the empty text.
  const std::string reply_text = reply.is_string() ? reply.get<std::string>() : std::string();
  // The match is exact: "SUCCESS" counts, while "SUCCESS." or "Success" is shown as a failure
  // description. Either way the rerun below follows.
  const bool claimed = reply_text == "SUCCESS";
  if (claimed) {
    app.print("\nBuild succeeded!", "green");
  } else {
    app.print("\nBuild failed.", "red");
    app.print(reply_text, "white");
  }
  co_return co_await check_runs::run_again(app, build_cmd, claimed,
                                           {.subject = BUILD,
                                            .passed_line = PASSED_LINE,
                                            .not_run_line = NOT_RUN_LINE,
                                            .not_run_result = NOT_RUN});
}

}  // namespace velkor::build_check
