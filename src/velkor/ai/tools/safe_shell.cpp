#include "velkor/ai/tools/safe_shell.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::ai::tools::safe_shell {

namespace logging = platform::runtime::logging;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace ts = tool_support;

namespace {

std::string count_text(std::size_t n) {
  return text::format_fixed(static_cast<double>(n), 0, true);
}

}  // namespace

rt::Async<std::string> run_command(env::App& app, const std::string& cmd,
                                   const std::string& run_text) {
  auto environment = ts::model_command_environment();
  // Refused before the start, where the shell would only say "Argument list too long".
  if (const std::size_t limit = utils::shell_command_limit(environment); run_text.size() > limit)
    co_return ts::shell_error(
        cmd, "BLOCKED: The command as it would run is " + count_text(run_text.size()) +
                 " bytes, more than the " + count_text(limit) +
                 " that the system lets one command line hold (a wildcard counts as the names it "
                 "matches). It was not run. Send shorter commands, or name fewer files at a time.");
  auto result = co_await utils::run_shell_command(run_text, tool_catalog::SHELL_TIMEOUT,
                                                  std::move(environment));
  result.command = text::repair_utf8(cmd);
  co_return ts::process_shell_output(app, utils::to_json(result));
}

platform::runtime::Async<std::string> safe_shell(env::App& app, Json command) {
  const Json config =
      app.project_config && !app.project_config->empty() ? *app.project_config : Json::object();
  std::string cmd = text::py_str(command);
  logging::info("[TOOL] safe_shell('{}')", cmd);
  try {
    cmd = ts::stripped_command(tool_arguments::arg_text(command, "command"));
    if (cmd.empty()) co_return ts::shell_error(cmd, "Empty command received.");
    text::command_words(cmd);  // only refuses what cannot be read as shell words
    // The policy reads the disk (where the command's paths lead), so it runs on the pool.
    const auto decision = co_await rt::to_thread(
        [cmd, config, root = app.project_root] { return ts::check_command(cmd, config, root); });
    if (decision.blocked) co_return ts::shell_error(cmd, decision.message.value_or(""));
    // The shell runs the policy's reading of the command, never the model's text; the model
    // still sees its own command in the reply.
    co_return co_await run_command(app, cmd, decision.run_text);
  } catch (const std::exception& e) {
    logging::error("Error executing shell command '{}': {}", cmd, e.what());
  }
  co_return ts::shell_error(cmd, "Error running the command");
}

}  // namespace velkor::ai::tools::safe_shell
