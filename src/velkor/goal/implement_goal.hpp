#pragma once
// The model step that writes a goal's code with the file tools and reports every change.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::implement_goal {

// The tools the step offers the model: the file tools and open_shell, which asks before a command
// the policy refuses (not safe_shell, which only refuses).
inline constexpr std::array<std::string_view, 7> TOOLS = {
    "fetch_summaries", "view_file",       "save_file", "patch_file",
    "remove_file",     "pattern_replace", "open_shell"};

// The reply's `deltas` array as decoded. An empty reply list raises RuntimeError "list index out
// of range".
platform::runtime::Async<nlohmann::ordered_json> implement_goal(env::App& app);
// The prompt for the current goal record.
std::string build_prompt(env::App& app);

namespace detail {
// The reply's `deltas`: KeyError "'deltas'" when absent, ValueError "Invalid 'deltas' in AI
// response" when it is no list.
nlohmann::ordered_json read_deltas(const nlohmann::ordered_json& reply);
}  // namespace detail

}  // namespace velkor::implement_goal
