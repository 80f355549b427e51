#include "velkor/ai/tools/safe_shell.hpp"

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
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::tools::safe_shell {

namespace logging = platform::runtime::logging;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace ts = tool_support;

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
    co_return co_await ts::run_model_command(app, cmd, decision.run_text);
  } catch (const std::exception& e) {
    logging::error("Error executing shell command '{}': {}", cmd, e.what());
  }
  co_return ts::shell_error(cmd, "Error running the command");
}

}  // namespace velkor::ai::tools::safe_shell
