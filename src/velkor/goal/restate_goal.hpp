#pragma once
// The model step that rewrites a goal into one standalone description from its clarifications.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::restate_goal {

// The restated goal; the record's goal when the reply has none. An empty reply list raises
// RuntimeError "list index out of range".
platform::runtime::Async<std::string> restate_goal(env::App& app);
// The prompt for the current goal record.
std::string build_rewrite_prompt(env::App& app);

namespace detail {
// The reply's `clarified_goal`, or `fallback` when absent; ValueError "Invalid 'clarified_goal' in
// AI response" when it is no text.
std::string read_clarified_goal(const nlohmann::ordered_json& reply, const std::string& fallback);
}  // namespace detail

}  // namespace velkor::restate_goal
