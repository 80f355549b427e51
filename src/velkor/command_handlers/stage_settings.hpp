#pragma once
// The three stage commands (/linting, /building, /testing) in one implementation, driven by a
// table of each stage's section, keys and texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::stage_settings {

using Json = nlohmann::ordered_json;

struct Stage {
  std::string_view section;  // the key of the project configuration
  bool check_and_fix;        // linting: a check and a fix command; else one "command"
  std::string_view heading;
  std::string_view usage;
  std::string_view enabled;
  std::string_view disabled;
  std::string_view set_missing;
  std::string_view set_empty;
  std::string_view saved;  // building and testing: followed by the command
  std::string_view cleared;
};

extern const Stage LINTING;
extern const Stage BUILDING;
extern const Stage TESTING;

// Completes the stage's section of `cfg` in place (a section that is not an object becomes the
// defaults; missing keys are added in order) and returns `cfg`.
Json& ensure_block(const Stage& stage, Json& cfg);
// Prints the section's values and the usage line. Every value is read before the first print.
void print_status(env::App& app, const Stage& stage, const Json& cfg);
// The whole command: loads the configuration, runs the subcommand, saves on a change.
void run(env::App& app, const Stage& stage, const std::optional<std::vector<std::string>>& args);

}  // namespace velkor::command_handlers::stage_settings
