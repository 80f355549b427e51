/*
 * Builds the final_response tool from a reply schema, checks the model's call to it, and wraps
 * other tool schemas in the shape a model family expects. The parameters are made self-contained
 * first, by inlining references and dropping the definitions, and then closed to extra properties
 * where strict mode is set. A failed check answers with the errors and the tool's schema, so the
 * model can try again.
 */
#include <string>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_support.hpp"

namespace velkor::ai::tools::tool_support {

namespace rt = platform::runtime;
namespace schema = platform::schema;
namespace text = platform::text;

namespace {

constexpr std::string_view FINAL_RESPONSE_DESCRIPTION =
    "Use this tool to construct the final response to the user. Its output should be returned to "
    "the user as the final answer.";

// A new structure without any "$defs" key, at any depth.
Json clean(const Json& node) {
  if (node.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : node.items()) {
      if (key != "$defs") out[key] = clean(value);
    }
    return out;
  }
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(clean(item));
    return out;
  }
  return node;
}

}  // namespace

// Changes `data` in place, at every depth; objects without "properties" are left as they are.
void inject_add_props(Json& data) {
  if (data.is_object()) {
    // Set before the loop starts, because adding a key while walking the object could invalidate
    // the iteration.
    if (data.contains("properties")) data["additionalProperties"] = false;
    for (auto& [key, value] : data.items()) inject_add_props(value);
  } else if (data.is_array()) {
    for (auto& item : data) inject_add_props(item);
  }
}

Json remove_defs(const Json& schema) {
  // References are inlined first; with "$defs" removed earlier they would point at nothing.
  return clean(schema::inline_refs(schema));
}

Json create_final_response_schema(const schema::RecordType& response_format,
                                  std::optional<enums::LlmFamily> llm_family) {
  Json tool = Json::object();
  tool["name"] = "final_response";
  tool["description"] = FINAL_RESPONSE_DESCRIPTION;
  tool["parameters"] = remove_defs(response_format.json_schema());
  // Three shapes come out. OPENAI gets a flat record with type and strict beside the name, GEMINI
  // the bare name, description and parameters, and any other family, or none, a record nested
  // under "function".
  if (llm_family == enums::LlmFamily::OPENAI) {
    tool["type"] = "function";
    tool["strict"] = true;
    inject_add_props(tool);
    return tool;
  }
  // Returns before strict and additionalProperties are added, so this form carries neither from
  // here.
  if (llm_family == enums::LlmFamily::GEMINI) return tool;
  tool["strict"] = true;
  inject_add_props(tool);
  Json wrapped = Json::object();
  wrapped["type"] = "function";
  wrapped["function"] = std::move(tool);
  return wrapped;
}

// Only a ValidationError becomes a false result; other exceptions reach the caller. The family
// should be the one the tool was offered to, so that the schema quoted in the message has the
// shape the model saw.
std::pair<bool, std::string> validate_final_response(const Json& response,
                                                     const schema::RecordType& response_format,
                                                     std::optional<enums::LlmFamily> llm_family) {
  try {
    response_format.validate(response);
    return {true, "SUCCESS"};
  } catch (const schema::ValidationError& e) {
    const std::string errors = text::dumps(e.errors(), {.indent = 2});
    const std::string tool =
        text::dumps(create_final_response_schema(response_format, llm_family), {.indent = 2});
    return {false,
            "\nERROR: Bad call to final_response. Try again to complete the task.\n\n"
            "# Error Details\n```json\n" +
                errors + "\n```\n\n# final_response Tool Schema\n```json\n" + tool + "\n```\n"};
  }
}

// Puts the type beside the record's own keys: {"name": "x"} becomes {"type": "function", "name":
// "x"}. A record with its own "type" keeps that value, since its keys are copied last.
Json openai_shim(const Json& tool_schemas) {
  Json out = Json::array();
  for (const auto& record : tool_schemas) {
    if (!record.is_object()) throw rt::ValueError("a tool schema record must be a mapping");
    Json shaped = Json::object();
    shaped["type"] = "function";
    for (const auto& [key, value] : record.items()) shaped[key] = value;
    out.push_back(std::move(shaped));
  }
  return out;
}

// Nests each record unchanged under "function": {"name": "x"} becomes {"type": "function",
// "function": {"name": "x"}}. As nothing is merged, the record is not required to be a mapping.
Json generic_shim(const Json& tool_schemas) {
  Json out = Json::array();
  for (const auto& record : tool_schemas) {
    Json shaped = Json::object();
    shaped["type"] = "function";
    shaped["function"] = record;
    out.push_back(std::move(shaped));
  }
  return out;
}

}  // namespace velkor::ai::tools::tool_support
