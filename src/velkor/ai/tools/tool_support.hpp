#pragma once
// The common machinery of the agent tools: the dispatcher every tool loop runs tools through, the
// shell-result texts, and the final_response tool's schema and check. The shell-command policy,
// the rest of this module, has its own header (shell_policy.hpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/schema/schema.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::tool_support {

using Json = nlohmann::ordered_json;

// ---- the dispatcher ----

struct ToolParameter {
  std::string name;
  bool required = true;
};

// A synchronous tool runs on the worker pool; an asynchronous one on the loop. Both receive the
// application and the bound argument object (only declared names, every required one present).
// On a worker a tool reads only the application's project root and goal record, which any thread
// may read, and prints by posting to the loop.
using SyncTool = std::function<std::string(env::App& app, const Json& args)>;
using AsyncTool = std::function<platform::runtime::Async<std::string>(env::App& app, Json args)>;

struct ToolDescriptor {
  std::string name;
  std::vector<ToolParameter> parameters;  // in declaration order
  std::variant<SyncTool, AsyncTool> call;
};

// Binds `args` to the tool and runs it. The result comes back unchanged unless it has more than
// env::TOOL_OUTPUT_CHAR_LIMIT code points; then the output-limit notice replaces it. A binding
// error is a ValueError worded as the models know it ("view_file() missing 1 required positional
// argument: 'filepath'"); a tool's own exception passes unchanged. When the awaiting task is
// cancelled during a synchronous tool, the call waits for the tool to end and then throws
// Cancelled, so no tool is still changing files when the next attempt starts.
platform::runtime::Async<std::string> tool_caller(env::App& app, ToolDescriptor tool_func,
                                                  Json args);

// ---- shell-result texts ----

// The JSON text (indent 2, ASCII escapes) of a run record of utils::run_shell_command, after a
// progress line through verbose_message::verbose_message: `stderr` when timed_out or error is true,
// else "Executed shell command: `{command}`". KeyError "'stderr'" / "'command'" when a member it
// needs is missing (before any progress line).
std::string process_shell_output(env::App& app, const Json& output);
// The same text for a refused command: command, stdout "", stderr err_msg, returncode null,
// error true.
std::string shell_error(std::string_view command, std::string_view err_msg);

// Runs `run_text` (the policy's reading of a model's command, or the command the user allowed) as
// both shell tools do: through utils::run_shell_command within tool_catalog::SHELL_TIMEOUT, with
// model_command_environment() for the app's project and without model_command_unset(); the
// result's text of process_shell_output, reporting `command`, the model's own. A text longer than
// the system lets a command line be is refused before it starts, with a message that says so
// ("BLOCKED: The command as it would run is 140,213 bytes, ...").
platform::runtime::Async<std::string> run_model_command(env::App& app, std::string command,
                                                        std::string run_text);

// ---- final reply and tool-schema shapes ----

// The final_response tool built from the reply schema, in the family's shape: OPENAI flat with
// type and strict, GEMINI name/description/parameters only, anything else (none included) nested
// as {"type": "function", "function": {...}}.
Json create_final_response_schema(const platform::schema::RecordType& response_format,
                                  std::optional<enums::LlmFamily> llm_family = std::nullopt);
// (true, "SUCCESS"), or (false, the correction message for the model) when `response` does not
// fit the schema. Other errors pass to the caller.
std::pair<bool, std::string> validate_final_response(
    const Json& response, const platform::schema::RecordType& response_format,
    std::optional<enums::LlmFamily> llm_family = std::nullopt);
// Sets additionalProperties false on every mapping (at any depth) that has "properties".
void inject_add_props(Json& data);
// `schema` with every local "$ref" inlined and every "$defs" key removed at any depth. ValueError
// for a reference that cannot be resolved or that forms a cycle.
Json remove_defs(const Json& schema);
// Each record as a new mapping starting with "type": "function" (flat function-tool shape).
// ValueError when a record is not a mapping.
Json openai_shim(const Json& tool_schemas);
// Each record wrapped as {"type": "function", "function": record}.
Json generic_shim(const Json& tool_schemas);

}  // namespace velkor::ai::tools::tool_support
