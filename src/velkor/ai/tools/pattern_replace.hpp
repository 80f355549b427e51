#pragma once
// The pattern_replace tool: one regular-expression substitution over a project file.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::pattern_replace {

using Json = nlohmann::ordered_json;

// Replaces every match of `regex_pattern` (Python's dialect, no flags) in the project file at
// `filepath` by the expansion of the template `replace_string`, and rewrites the file atomically
// when there was at least one. The substitution has match limits and a deadline. Returns the
// tool's texts; raises only when no application is registered, and Cancelled. Worker thread.
std::string pattern_replace(env::App& app, const Json& filepath, const Json& regex_pattern,
                            const Json& replace_string);

namespace detail {
// Seconds the whole substitution may take (10); tests lower it. 0 restores the default.
void set_deadline_seconds(double seconds);
}  // namespace detail

}  // namespace velkor::ai::tools::pattern_replace
