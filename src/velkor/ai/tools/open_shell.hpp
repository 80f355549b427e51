#pragma once
// The open_shell tool: runs any command; what the policy refuses runs only with the user's grant.

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::open_shell {

using Json = nlohmann::ordered_json;

// The run record of the trimmed command, or a refusal record, as indented JSON text. A command
// the policy refuses runs in yolo mode, after an earlier grant, or after the user's (Y) or (G) at
// the permission prompt; a full-auto goal refuses it unasked. Raises Cancelled (Ctrl+R at the
// prompt) and nothing else. Loop thread.
platform::runtime::Async<std::string> open_shell(env::App& app, Json command, Json reason);

// The commands the user granted with (G) during this run, each as the stripped text the user saw
// (every line break and separator kept). Loop thread.
const std::set<std::string>& OPEN_SHELL_APPROVAL_CACHE();

namespace detail {
// Forgets every grant (tests only; the program never does).
void clear_approval_cache();
}  // namespace detail

}  // namespace velkor::ai::tools::open_shell
