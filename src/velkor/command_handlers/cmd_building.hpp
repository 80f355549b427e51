#pragma once
// /building: shows and changes the project's building section (build command) in
// .velkor/config.json.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_building {

void cmd_building(env::App& app, std::optional<std::vector<std::string>> building_args);

namespace detail {
// Completes the building section of `cfg` in place and returns `cfg`.
nlohmann::ordered_json& ensure_building_block(nlohmann::ordered_json& cfg);
// Prints the building section's values and the usage line.
void print_status(env::App& app, const nlohmann::ordered_json& cfg);
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_building
