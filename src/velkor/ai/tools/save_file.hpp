#pragma once
// The save_file tool: writes a whole project file, its prior version kept in the checkpoint.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::save_file {

using Json = nlohmann::ordered_json;

// Creates or replaces the project file at `filepath` (confined to the project root, never under
// .git/ or .velkor/) with `contents`, atomically, and records the path in the goal record.
// Returns the success or failure text; raises only when no application is registered, and
// Cancelled. Worker thread.
std::string save_file(env::App& app, const Json& filepath, const Json& contents);

}  // namespace velkor::ai::tools::save_file
