#pragma once
// The view_file tool: a range of lines of a project file, with a note when the file goes on.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::view_file {

using Json = nlohmann::ordered_json;

// Lines start_line..end_line (1-based, inclusive, clamped to >= 1 and >= 0) of the project file at
// `filepath` (confined to the project root), or one of the tool's failure texts. Raises nothing
// but Cancelled. Worker thread.
std::string view_file(env::App& app, const Json& filepath, const Json& start_line = 1,
                      const Json& end_line = 2000);

namespace detail {
// The reader's buffer size (tests run small buffers); 0 restores the default.
void set_buffer_size(std::size_t bytes);
}  // namespace detail

}  // namespace velkor::ai::tools::view_file
