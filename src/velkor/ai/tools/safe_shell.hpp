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

}  // namespace velkor::ai::tools::safe_shell
