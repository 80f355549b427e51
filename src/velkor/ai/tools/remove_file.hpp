#pragma once
// The remove_file tool: deletes one project file, its prior version kept in the checkpoint.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::remove_file {

using Json = nlohmann::ordered_json;

// Deletes the project file at `filepath` (confined to the project root, never under .git/ or
// .velkor/; a link is removed, not its target) and records the path in the goal record. Returns
// the success, not-found or failure text; raises only when no application is registered, and
// Cancelled. Worker thread.
std::string remove_file(env::App& app, const Json& filepath);

}  // namespace velkor::ai::tools::remove_file
