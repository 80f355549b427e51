#pragma once
// The safe_shell tool: runs a command the shell-command policy allows; never asks.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::safe_shell {

using Json = nlohmann::ordered_json;

// The run record of the trimmed command, or a refusal record, as indented JSON text. Raises only
// when no application is registered, and Cancelled. Loop thread.
platform::runtime::Async<std::string> safe_shell(env::App& app, Json command);

// Runs `run_text` as both shell tools run what they let through, and reports it as the model's
// command `cmd`: in the environment of the policy's checks (tool_support), for at most
// SHELL_TIMEOUT. A text longer than the system lets a command line be is refused before it starts,
// with a message that says so ("BLOCKED: The command as it would run is 140,213 bytes, ...").
platform::runtime::Async<std::string> run_command(env::App& app, const std::string& cmd,
                                                  const std::string& run_text);

}  // namespace velkor::ai::tools::safe_shell
