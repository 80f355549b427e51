/*
 * Passes the TESTING table to the shared stage code, which does the parsing, checking, saving and
 * printing, so a change to the section's keys or texts belongs in that table and not here.
 */
#include "velkor/command_handlers/cmd_testing.hpp"

#include "velkor/command_handlers/stage_settings.hpp"

namespace velkor::command_handlers::cmd_testing {

void cmd_testing(env::App& app, std::optional<std::vector<std::string>> testing_args) {
  stage_settings::run(app, stage_settings::TESTING, testing_args);
}

namespace detail {
nlohmann::ordered_json& ensure_testing_block(nlohmann::ordered_json& cfg) {
  return stage_settings::ensure_block(stage_settings::TESTING, cfg);
}
void print_status(env::App& app, const nlohmann::ordered_json& cfg) {
  stage_settings::print_status(app, stage_settings::TESTING, cfg);
}
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_testing
