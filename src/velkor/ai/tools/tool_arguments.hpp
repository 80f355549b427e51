#pragma once
// Reading a model's tool arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ai::tools::tool_arguments {

// Each checks one argument's JSON kind and raises ValueError "argument '{name}' must be
// {expected}, not {type}" ({type} the Python name of the kind) when it does not fit.
// "a string".
const std::string& arg_text(const nlohmann::ordered_json& value, std::string_view name);
// "an integer": an integer as it is, a float with an integral value as that integer; values beyond
// the 64-bit range are clamped to it. Booleans are no integers.
std::int64_t arg_int(const nlohmann::ordered_json& value, std::string_view name);
// "an integer or null": null gives nullopt.
std::optional<std::int64_t> arg_optional_int(const nlohmann::ordered_json& value,
                                             std::string_view name);
// "a list of strings"; a bad element reads "... not a list holding {type}".
std::vector<std::string> arg_text_list(const nlohmann::ordered_json& value, std::string_view name);

}  // namespace velkor::ai::tools::tool_arguments
