#pragma once
// The Gen AI record types the Gemini module builds and reads, made for this system with the SDK's
// field names: the compact form of a generation config, the full form of the contents we create,
// and the checked response record. Part of module gemini.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ai::gemini {

using Json = nlohmann::ordered_json;

struct GoogleSearch {};

struct ThinkingConfig {
  std::optional<int> thinking_budget;  // none: {}
};

struct AutomaticFunctionCallingConfig {
  bool disable = true;
  int maximum_remote_calls = 10;  // the SDK's default, always in its compact form
};

struct Tool {
  std::optional<GoogleSearch> google_search;
  std::optional<std::vector<Json>> function_declarations;  // the sanitised mappings
};

struct GenerateContentConfig {
  std::optional<std::string> system_instruction;
  std::optional<double> temperature;
  std::optional<std::vector<Tool>> tools;
  std::optional<AutomaticFunctionCallingConfig> automatic_function_calling;
  std::optional<ThinkingConfig> thinking_config;
};

// The compact form: only the fields that are set, in the SDK's declaration order.
Json to_json(const GenerateContentConfig& config);
Json to_json(const Tool& tool);
Json to_json(const ThinkingConfig& thinking);

// Full forms of the parts and contents we create: every field of a part, unset ones null.
Json text_part(const std::string& text);
Json function_response_part(const Json& name, const Json& response);
Json make_content(const std::string& role, Json parts);

// The response record of a proxy payload: the payload without sdk_http_response and
// velkor_billing (taken off into `usage`, null when absent), its members checked for the JSON
// types the module reads (ValueError "Malformed Gemini proxy reply: ...").
Json make_response(Json payload, Json& usage);

// A member under its snake_case or camelCase name (snake_case wins); null when neither.
const Json* either(const Json& obj, std::string_view snake, std::string_view camel);
// The parts of the first candidate's content; null when there are no candidates, content or parts.
const Json* first_parts(const Json& response);
// The text accessor: the first candidate's part texts without thought parts; null when there
// are no parts or no part had a text.
Json response_text(const Json& response);

}  // namespace velkor::ai::gemini
