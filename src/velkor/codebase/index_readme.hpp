#pragma once
// The README's command reference, read into the application's command_ref: each "### /command"
// heading of the "## Command Reference" section with the Markdown below it.

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::index_readme {

// Downloads the README (env::README_URL(), 10 s per network wait, no redirects) and parses it.
// The mapping is assigned to command_ref on the loop when the section was found (also when it
// holds no command). A failed download or a missing section logs and gives {}.
platform::runtime::Async<nlohmann::ordered_json> index_readme(env::App& app);

namespace detail {
// The parse of one README text: the command mapping, or nullopt when the section is missing.
// Logs the two warnings.
std::optional<nlohmann::ordered_json> parse_command_reference(std::string_view content);
}  // namespace detail

}  // namespace velkor::index_readme
