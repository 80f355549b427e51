/*
 * Ties /building to the shared stage code: each function here only adds stage_settings::BUILDING
 * and forwards the call, so the command's behaviour is changed in stage_settings and not here.
 */
#include "velkor/command_handlers/cmd_building.hpp"

#include "velkor/command_handlers/stage_settings.hpp"

namespace velkor::command_handlers::cmd_building {

void cmd_building(env::App& app, std::optional<std::vector<std::string>> building_args) {
  stage_settings::run(app, stage_settings::BUILDING, building_args);
}

namespace detail {
nlohmann::ordered_json& ensure_building_block(nlohmann::ordered_json& cfg) {
  return stage_settings::ensure_block(stage_settings::BUILDING, cfg);
}
void print_status(env::App& app, const nlohmann::ordered_json& cfg) {
  stage_settings::print_status(app, stage_settings::BUILDING, cfg);
}
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_building
