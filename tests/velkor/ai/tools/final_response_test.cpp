/*
 * Checks how a record type is turned into the schema of the final_response tool, how a reply is
 * validated against that type, and how tool catalogues are reshaped for the model families. Two
 * small record types, one nested in the other, feed the schema cases. Their JSON schema passes
 * through remove_defs, which puts nested definitions in place of references, and the result is
 * then wrapped in the shape of the family. The helpers at the top walk whole JSON trees, so deeper
 * levels are checked along with the outer one.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/schema/schema.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/enums.hpp"

namespace {

namespace ts = velkor::ai::tools::tool_support;
namespace schema = velkor::platform::schema;
namespace text = velkor::platform::text;
using ts::Json;
using velkor::enums::LlmFamily;

constexpr std::array<schema::Field, 2> ITEM_FIELDS{{
    {"name", schema::FieldType::TEXT, "The name."},
    {"tags", schema::FieldType::TEXT_LIST, "Tags."},
}};
// Must come before REPLY_FIELDS, which holds its address. At namespace scope that address is a
// constant expression, as the constexpr array needs.
constexpr schema::RecordType Item("Item", ITEM_FIELDS);
constexpr std::array<schema::Field, 2> REPLY_FIELDS{{
    {"items", schema::FieldType::RECORD_LIST, "The items.", &Item},
    {"done", schema::FieldType::BOOLEAN, "Finished."},
}};
constexpr schema::RecordType Reply("Reply", REPLY_FIELDS);

// Keys come out in stored order, so comparing them with a list checks the order as well as the
// names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Looks at object keys at every depth and inside lists. A text value equal to the key does not
// count.
bool has_key_anywhere(const Json& j, const std::string& key) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == key || has_key_anywhere(v, key)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (has_key_anywhere(v, key)) return true;
    }
  }
  return false;
}

// Every mapping with "properties" has additionalProperties false; no other mapping has it.
void expect_closed(const Json& j) {
  if (j.is_object()) {
    if (j.contains("properties")) {
      EXPECT_EQ(j.at("additionalProperties"), false) << j.dump();
    } else {
      EXPECT_FALSE(j.contains("additionalProperties")) << j.dump();
    }
    // The walk also enters the map of property names itself, so a field called "properties" in a
    // test record would be mistaken for a schema.
    for (const auto& [k, v] : j.items()) expect_closed(v);
  } else if (j.is_array()) {
    for (const auto& v : j) expect_closed(v);
  }
}

TEST(FinalResponse, NestedRecordIsInlinedWithoutDefs) {
  const Json params = ts::remove_defs(Reply.json_schema());
  EXPECT_FALSE(has_key_anywhere(params, "$defs"));
  EXPECT_FALSE(has_key_anywhere(params, "$ref"));
  // The first "items" is the field of Reply, the second is the JSON Schema keyword for the
  // elements of a list. Reaching "name" this way shows that Item was put in place.
  EXPECT_EQ(params["properties"]["items"]["items"]["properties"]["name"]["type"], "string");
}

TEST(FinalResponse, ShapesPerFamily) {
  const Json openai = ts::create_final_response_schema(Reply, LlmFamily::OPENAI);
  EXPECT_EQ(keys(openai),
            (std::vector<std::string>{"name", "description", "parameters", "type", "strict"}));
  EXPECT_EQ(openai["name"], "final_response");
  EXPECT_EQ(openai["description"],
            "Use this tool to construct the final response to the user. Its output should be "
            "returned to the user as the final answer.");
  EXPECT_EQ(openai["type"], "function");
  EXPECT_EQ(openai["strict"], true);
  // The outer mapping holds no "properties" of its own, so it stays open. The closing applies to
  // the parameters inside it.
  EXPECT_FALSE(openai.contains("additionalProperties"));
  expect_closed(openai);

  const Json gemini = ts::create_final_response_schema(Reply, LlmFamily::GEMINI);
  EXPECT_EQ(keys(gemini), (std::vector<std::string>{"name", "description", "parameters"}));
  EXPECT_FALSE(has_key_anywhere(gemini, "additionalProperties"));
  // Gemini gets the inlined schema as it is, with nothing added to close the objects.
  EXPECT_EQ(gemini["parameters"], ts::remove_defs(Reply.json_schema()));

  // No family, Anthropic and Qwen share one shape: type outside, everything else under "function".
  // The parameters equal those for OpenAI, so only the wrapping differs.
  for (auto family : {std::optional<LlmFamily>{}, std::optional{LlmFamily::ANTHROPIC},
                      std::optional{LlmFamily::QWEN}}) {
    const Json generic = ts::create_final_response_schema(Reply, family);
    EXPECT_EQ(keys(generic), (std::vector<std::string>{"type", "function"}));
    EXPECT_EQ(keys(generic["function"]),
              (std::vector<std::string>{"name", "description", "parameters", "strict"}));
    EXPECT_EQ(generic["function"]["parameters"], openai["parameters"]);
    expect_closed(generic);
  }
}

TEST(FinalResponse, ValidationGivesSuccessOrTheCorrectionMessage) {
  const Json good = Json::parse(R"({"items": [{"name": "a", "tags": []}], "done": true})");
  EXPECT_EQ(ts::validate_final_response(good, Reply),
            (std::pair<bool, std::string>{true, "SUCCESS"}));

  // The item has no "tags", and "done" holds the text "false" where a boolean is declared.
  const Json bad = Json::parse(R"({"items": [{"name": "a"}], "done": "false"})");
  for (auto family : {std::optional<LlmFamily>{}, std::optional{LlmFamily::OPENAI},
                      std::optional{LlmFamily::GEMINI}}) {
    const auto [ok, message] = ts::validate_final_response(bad, Reply, family);
    EXPECT_FALSE(ok);
    std::string errors;
    // The expected details come from the same validator, so the test pins the layout of the
    // message and not the wording of single errors.
    try {
      Reply.validate(bad);
    } catch (const schema::ValidationError& e) {
      errors = text::dumps(e.errors(), {.indent = 2});
    }
    // Empty here means validate did not throw, and the comparison below would have nothing to
    // show.
    ASSERT_FALSE(errors.empty());
    // The schema in the message is the one built for the same family, so the model is shown the
    // tool in the form it was given.
    EXPECT_EQ(message,
              "\nERROR: Bad call to final_response. Try again to complete the task.\n\n# Error "
              "Details\n```json\n" +
                  errors + "\n```\n\n# final_response Tool Schema\n```json\n" +
                  text::dumps(ts::create_final_response_schema(Reply, family), {.indent = 2}) +
                  "\n```\n");
    EXPECT_EQ(message.find("\"url\""), std::string::npos);
  }
}

TEST(FinalResponse, InjectAddPropsAndDefsEdgeCases) {
  Json j = Json::parse(R"({"properties": {"$defs": {"type": "string"}, "x": {"type": "object",
      "properties": {}, "additionalProperties": true}}, "list": [{"properties": {}}]})");
  // Works on the value in place. Three mappings hold "properties": the root, "x" and the list
  // element. In "x" the existing true is replaced by false.
  ts::inject_add_props(j);
  EXPECT_EQ(j["additionalProperties"], false);
  EXPECT_EQ(j["properties"]["x"]["additionalProperties"], false);
  EXPECT_EQ(j["list"][0]["additionalProperties"], false);
  // A property literally named "$defs" is dropped too.
  const Json cleaned = ts::remove_defs(j);
  EXPECT_FALSE(cleaned["properties"].contains("$defs"));
  EXPECT_TRUE(cleaned["properties"].contains("x"));

  // A reference to a definition that does not exist is an error and is not left in the schema.
  EXPECT_THROW(ts::remove_defs(Json::parse(R"({"$ref": "#/$defs/Missing"})")),
               velkor::platform::runtime::ValueError);
  // A refers to itself, so putting definitions in place of references would never end. This must
  // throw too.
  EXPECT_THROW(ts::remove_defs(Json::parse(R"({"$defs": {"A": {"items": {"$ref": "#/$defs/A"}}},
                                             "x": {"$ref": "#/$defs/A"}})")),
               velkor::platform::runtime::ValueError);
}

TEST(FinalResponse, ShimsReturnDeepCopiesInOrder) {
  const Json catalogue =
      Json::parse(R"([{"name": "a", "parameters": {"type": "object"}, "strict": true},
                                          {"name": "b", "type": "x"}])");
  // Kept to show at the end that the changes made to the results did not reach the input.
  const Json before = catalogue;
  // The first entry has no type and gets "function". The second keeps its own "x", and its type
  // moves to the front.
  Json flat = ts::openai_shim(catalogue);
  EXPECT_EQ(flat.size(), 2u);
  EXPECT_EQ(keys(flat[0]), (std::vector<std::string>{"type", "name", "parameters", "strict"}));
  EXPECT_EQ(flat[0]["type"], "function");
  EXPECT_EQ(keys(flat[1]), (std::vector<std::string>{"type", "name"}));
  EXPECT_EQ(flat[1]["type"], "x");
  Json nested = ts::generic_shim(catalogue);
  EXPECT_EQ(keys(nested[1]), (std::vector<std::string>{"type", "function"}));
  // The whole entry is wrapped unchanged, its own "type" included.
  EXPECT_EQ(nested[1]["function"], catalogue[1]);
  // The change is made one level down, where a shallow copy would still share data with the
  // catalogue.
  flat[0]["parameters"]["type"] = "changed";
  nested[0]["function"]["name"] = "changed";
  EXPECT_EQ(catalogue, before);
  EXPECT_EQ(ts::openai_shim(Json::array()), Json::array());
  EXPECT_EQ(ts::generic_shim(Json::array()), Json::array());
  // An entry that is not an object is refused with ValueError.
  EXPECT_THROW(ts::openai_shim(Json::parse("[1]")), velkor::platform::runtime::ValueError);
}

}  // namespace
