#pragma once
// The model step that proposes a high-level solution for a goal.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::plan_solution {

// The first reply, the decoded Proposal map as the model layer returned it. A revision passes the
// text shown last and the user's feedback. An empty reply list raises RuntimeError "list index out
// of range".
platform::runtime::Async<nlohmann::ordered_json> plan_solution(
    env::App& app, std::optional<std::string> previous_proposal = {},
    std::optional<std::string> feedback = {});
// The prompt; the feedback block only when both texts are non-empty.
std::string build_prompt(env::App& app, const std::optional<std::string>& previous_proposal,
                         const std::optional<std::string>& feedback);

namespace detail {
// The proposal's `text`: KeyError "'text'" when absent, ValueError "Invalid 'text' in AI response"
// when it is no text.
std::string read_text(const nlohmann::ordered_json& proposal);
// The proposal's `files`: [] when absent; ValueError "Invalid 'files' in AI response" when it is
// no list of texts.
std::vector<std::string> read_files(const nlohmann::ordered_json& proposal);
// The proposal's `dev_time`: null when absent; ValueError "Invalid 'dev_time' in AI response" when
// it is neither a number nor null.
nlohmann::ordered_json read_dev_time(const nlohmann::ordered_json& proposal);
}  // namespace detail

}  // namespace velkor::plan_solution
