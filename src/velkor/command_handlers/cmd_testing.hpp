#pragma once
// /testing: shows and changes the project's testing section (test command) in .velkor/config.json.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_testing {

void cmd_testing(env::App& app, std::optional<std::vector<std::string>> testing_args);

namespace detail {
// Completes the testing section of `cfg` in place and returns `cfg`.
nlohmann::ordered_json& ensure_testing_block(nlohmann::ordered_json& cfg);
// Prints the testing section's values and the usage line.
void print_status(env::App& app, const nlohmann::ordered_json& cfg);
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_testing
