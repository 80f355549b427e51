#include "velkor/ai/tools/open_shell.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/shown_command.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::open_shell {

namespace logging = platform::runtime::logging;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace ts = tool_support;

namespace {

std::set<std::string>& approval_cache() {
  static std::set<std::string> cache;
  return cache;
}

// The permission prompt, until the user answers Y, G or D (lower case). What the model wrote is
// shown with every character that does not print visible, so the text approved is the command
// that runs; a long command is shown by its ends and its shape, and S shows it whole.
rt::Async<std::string> ask(env::App& app, const std::string& cmd, const std::string& reason) {
  app.print("\nvelkor needs your permission to run the following shell command:", "white");
  const bool cut = shown_command::print_command(app, cmd, "answer S to see the whole command");
  shown_command::print_shown(app, "\nReason: " + shown_command::shown_note(reason), "white");
  std::vector<std::string> keys = {"g", "d", "y"};
  if (cut) keys.push_back("s");
  for (;;) {
    app.print("\nGrant permission?");
    app.print("  (Y) Yolo, allow all commands this session.", "green");
    app.print("  (G) Grant, just for this session.", "yellow");
    app.print("  (D) Deny, do not run the command.", "red");
    if (cut) app.print("  (S) Show the whole command.", "blue");
    app.print("\nCtrl+R to reset.", "white");
    const std::string answer = co_await app.get_choice(keys);
    shown_command::print_answer(app, text::upper(answer));
    if (answer != "s") co_return answer;
    shown_command::print_shown(app, "\n" + shown_command::shown_form(cmd), "blue");
  }
}

// What the model hears of a (D): that the user said no, and why the command needed asking, so
// that it does not take the refusal for the policy's alone and send the same step another way.
std::string declined(std::string_view policy_message) {
  constexpr std::string_view BLOCKED = "BLOCKED: ";
  if (policy_message.starts_with(BLOCKED)) policy_message.remove_prefix(BLOCKED.size());
  return "BLOCKED: The user declined to run the command. It needed the user's permission "
         "because: " +
         std::string(policy_message);
}

}  // namespace

const std::set<std::string>& OPEN_SHELL_APPROVAL_CACHE() {
  return approval_cache();
}

rt::Async<std::string> open_shell(env::App& app, Json command, Json reason) {
  std::string cmd = text::py_str(command);
  try {
    logging::info("[TOOL] open_shell({})", cmd);
    cmd = ts::stripped_command(tool_arguments::arg_text(command, "command"));
    if (cmd.empty()) co_return ts::shell_error(cmd, "Empty command received.");
    text::command_words(cmd);  // only refuses what cannot be read as shell words
    const auto record = app.issue();
    const bool full_auto = record && record->full_auto;
    // Whatever lets it through, it runs in the environment of the policy's checks.
    if (record && record->yolo) co_return co_await ts::run_model_command(app, cmd, cmd);
    // A grant is the command the user saw, every line break and separator kept: another text is
    // another grant.
    if (approval_cache().contains(cmd)) co_return co_await ts::run_model_command(app, cmd, cmd);
    const Json config =
        app.project_config && !app.project_config->empty() ? *app.project_config : Json::object();
    // The policy reads the disk (where the command's paths lead), so it runs on the pool.
    const auto decision = co_await rt::to_thread(
        [cmd, config, root = app.project_root] { return ts::check_command(cmd, config, root); });
    const std::string message = decision.message.value_or("");
    if (!decision.blocked) co_return co_await ts::run_model_command(app, cmd, decision.run_text);
    // Without anyone to answer, the goal fails before the question is shown.
    if (!full_auto) app.expect_an_answer();
    if (full_auto) co_return ts::shell_error(cmd, message);
    if (auto too_long = shown_command::too_long_to_ask(cmd)) {
      shown_command::print_too_long(app, cmd);
      co_return ts::shell_error(cmd, *too_long);
    }
    const std::string answer = co_await ask(app, cmd, text::py_str(reason));
    app.disable_input("Continuing");
    if (answer == "y") {
      env::require_issue(record).yolo = true;
      app.print("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
      co_return co_await ts::run_model_command(app, cmd, cmd);
    }
    if (answer == "g") {
      approval_cache().insert(cmd);
      co_return co_await ts::run_model_command(app, cmd, cmd);
    }
    co_return ts::shell_error(cmd, declined(message));
  } catch (const std::exception& e) {
    logging::error("Error executing shell command '{}': {}", cmd, e.what());
  }
  co_return ts::shell_error(cmd, "Error running the command");
}

namespace detail {
void clear_approval_cache() {
  approval_cache().clear();
}
}  // namespace detail

}  // namespace velkor::ai::tools::open_shell
