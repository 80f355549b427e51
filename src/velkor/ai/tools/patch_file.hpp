#pragma once
// The patch_file tool: exact text replacement with an occurrence check.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::patch_file {

using Json = nlohmann::ordered_json;

// Replaces `old_string` by `new_string` in the project file at `filepath` when it occurs exactly
// once, or exactly `expected_replacements` times (null counts as absent); the file is read as
// strict UTF-8 and rewritten atomically. Returns the tool's texts; raises only when no
// application is registered, and Cancelled. Worker thread.
std::string patch_file(env::App& app, const Json& filepath, const Json& old_string,
                       const Json& new_string, const Json& expected_replacements = nullptr);

}  // namespace velkor::ai::tools::patch_file
