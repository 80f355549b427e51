#pragma once
// The model step that asks the user clarifying questions about a goal.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::question_goal {

// The question asked last whenever the model asked anything.
inline constexpr std::string_view LAST_QUESTION = "Is there anything else you'd like to add?";

// The questions, each {"question": text}, in the model's order and then LAST_QUESTION; [] when the
// model asked nothing. An empty reply list raises RuntimeError "list index out of range".
platform::runtime::Async<std::vector<nlohmann::ordered_json>> question_goal(env::App& app);
// The prompt for the current goal record.
std::string build_prompt(env::App& app);

namespace detail {
// The reply's `questions`: [] when absent; ValueError "Invalid 'questions' in AI response" when it
// is no list of texts.
std::vector<std::string> read_questions(const nlohmann::ordered_json& reply);
}  // namespace detail

}  // namespace velkor::question_goal
