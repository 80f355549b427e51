#pragma once
// /linting: shows and changes the project's linting section (lint check and fix commands) in
// .velkor/config.json.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_linting {

void cmd_linting(env::App& app, std::optional<std::vector<std::string>> linting_args);

namespace detail {
// Completes the linting section of `cfg` in place and returns `cfg`.
nlohmann::ordered_json& ensure_linting_block(nlohmann::ordered_json& cfg);
// Prints the linting section's values and the usage line.
void print_status(env::App& app, const nlohmann::ordered_json& cfg);
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_linting
