#pragma once
// The first line of a goal's commit message: a one-line summary of the goal from a model, with
// the goal text itself as the fallback.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::goal_headline {

// The headline for the current goal record: never fails for a model's sake (every failure is
// logged and falls back to goal text); Cancelled passes.
platform::runtime::Async<std::string> goal_headline(env::App& app);
std::string build_one_line_goal_prompt(std::string_view processed_goal);

namespace detail {
std::string strip_all_directives(std::string_view text);
// The headline from the model's reply list, with its log line: the trimmed first element, the
// processed goal for an empty or blank reply, the original goal for a reply that is not text.
std::string choose_headline(const std::vector<nlohmann::ordered_json>& replies,
                            const std::string& processed, const std::string& original);
}  // namespace detail

}  // namespace velkor::goal_headline
