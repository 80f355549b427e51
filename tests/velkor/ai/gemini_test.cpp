// The Gemini request encoding, the record forms, the response record and its readers.
#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "support/log_capture.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace g = velkor::ai::gemini;
namespace mc = velkor::ai::model_call;
using Json = g::Json;

// Checks the building blocks around a Gemini call one at a time, without the emulator. Going out,
// a typed or plain JSON config is encoded into the request and the history grows turn by turn;
// coming back, make_response checks the proxy payload and splits off its billing, which
// add_search_cost may then raise. Many expectations are dumped text, so key order and the choice
// between a null and a missing field are part of what is tested.
TEST(GeminiEncoding, GoldenPayloadsAndCompactForms) {
  g::GenerateContentConfig text;
  // An empty list is written as []; an unset one is left out, as the {} case further down shows.
  text.tools = std::vector<g::Tool>{};
  text.thinking_config = g::ThinkingConfig{-1};
  text.temperature = g::MODEL_TEMPERATURE;
  EXPECT_EQ(
      velkor::platform::text::dumps_compact(
          g::params_to_dict("gemini-2.5-flash", std::string("Hi"), text)),
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"temperature":0.15,"tools":[],"thinking_config":{"thinking_budget":-1}}})");
  // A config given as plain JSON passes through unchanged, so its null is written out, whereas the
  // typed config drops unset fields.
  Json plain = Json::object();
  plain["response_mime_type"] = "application/json";
  plain["response_schema"] = "Selections";
  plain["temperature"] = 0.15;
  plain["flag"] = true;
  plain["n"] = 3;
  plain["none"] = nullptr;
  EXPECT_EQ(
      velkor::platform::text::dumps_compact(
          g::params_to_dict("gemini-2.5-flash", std::string("Hi"), plain)),
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"response_mime_type":"application/json","response_schema":"Selections","temperature":0.15,"flag":true,"n":3,"none":null}})");

  struct Case {
    g::GenerateContentConfig config;
    std::string compact;
  };
  // Being set is what counts: the empty system_instruction is still written, and the default
  // ThinkingConfig gives {} because its budget is unset.
  g::GenerateContentConfig all;
  all.system_instruction = "";
  all.temperature = 0.15;
  all.tools = std::vector<g::Tool>{g::Tool{g::GoogleSearch{}, std::nullopt}};
  all.automatic_function_calling = g::AutomaticFunctionCallingConfig{};
  all.thinking_config = g::ThinkingConfig{};
  g::GenerateContentConfig decls;
  decls.tools = std::vector<g::Tool>{
      g::Tool{std::nullopt, std::vector<Json>{{{"name", "f"}, {"description", "d"}}}}};
  const Case cases[] = {
      {g::GenerateContentConfig{}, "{}"},
      {all,
       R"({"system_instruction":"","temperature":0.15,"tools":[{"google_search":{}}],"automatic_function_calling":{"disable":true,"maximum_remote_calls":10},"thinking_config":{}})"},
      {decls, R"({"tools":[{"function_declarations":[{"name":"f","description":"d"}]}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velkor::platform::text::dumps_compact(g::to_json(c.config)), c.compact);
}

TEST(GeminiEncoding, FullFormsAndHistory) {
  EXPECT_EQ(
      velkor::platform::text::dumps_compact(
          g::make_content("user", Json::array({g::text_part("Hi")}))),
      R"({"parts":[{"video_metadata":null,"thought":null,"inline_data":null,"file_data":null,"thought_signature":null,"code_execution_result":null,"executable_code":null,"function_call":null,"function_response":null,"text":"Hi"}],"role":"user"})");
  Json fr = g::function_response_part("view_file", {{"output", "x"}});
  EXPECT_EQ(fr["function_response"].dump(),
            R"({"id":null,"name":"view_file","response":{"output":"x"}})");
  EXPECT_TRUE(fr["text"].is_null());
  // The model's parts go back exactly as received, unknown members included.
  Json raw = Json::parse(R"([{"text":"t","thoughtSignature":"c2ln"}])");
  // A null history starts a new list. A later call with that list appends in place and returns the
  // same pointer, so whoever holds the list sees the new turn.
  auto history = g::extend_message_history(nullptr, "model", raw);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].dump(),
            R"({"parts":[{"text":"t","thoughtSignature":"c2ln"}],"role":"model"})");
  auto same = g::extend_message_history(history, "user", Json::array({g::text_part("again")}));
  EXPECT_EQ(same.get(), history.get());
  EXPECT_EQ(history->size(), 2u);
  // An object cannot take turns, so it is refused with an exception instead of being turned into a
  // list.
  auto not_list = std::make_shared<Json>(Json::object());
  EXPECT_THROW(g::extend_message_history(not_list, "user", Json::array()),
               velkor::platform::runtime::ValueError);
}

// Drops type, strict and the additionalProperties at the top of parameters; the one nested under x
// stays. Parameters that are not an object are passed on as they are.
TEST(GeminiEncoding, SanitizeKeepsTheCatalogue) {
  const std::vector<Json> schemas = {
      Json::parse(R"({"type":"function","name":"a","description":"d","strict":true,
        "parameters":{"type":"object","additionalProperties":false,
        "properties":{"x":{"type":"object","additionalProperties":false}}}})"),
      Json::parse(R"({"name":"b","parameters":"not a mapping"})")};
  const auto before = schemas;
  auto out = g::sanitize_function_schemas(schemas);
  EXPECT_EQ(
      out[0].dump(),
      R"({"name":"a","description":"d","parameters":{"type":"object","properties":{"x":{"type":"object","additionalProperties":false}}}})");
  EXPECT_EQ(out[1].dump(), R"({"name":"b","parameters":"not a mapping"})");
  EXPECT_EQ(schemas, before);
}

TEST(GeminiResponse, RecordChecksAndTextAccessor) {
  Json usage;
  // The billing moves out of the record into usage and sdk_http_response is dropped, which leaves
  // candidates alone.
  Json rec = g::make_response(
      Json::parse(R"({"candidates":[],"sdk_http_response":{},"velkor_billing":{"cost":1}})"),
      usage);
  EXPECT_EQ(rec.dump(), R"({"candidates":[]})");
  EXPECT_EQ(usage.dump(), R"({"cost":1})");
  // A payload without billing resets usage to null, so the cost of 1 from the call before cannot
  // linger.
  g::make_response(Json::parse(R"({"candidates":[]})"), usage);
  EXPECT_TRUE(usage.is_null());

  struct Bad {
    std::string payload;
    std::string error;
  };
  // The error text gives the full path to the bad value, including the index and the spelling the
  // payload used: functionCall stays functionCall.
  const Bad bads[] = {
      {"null", "Malformed Gemini proxy reply: no payload"},
      {"[]", "Malformed Gemini proxy reply: 'payload' is not an object"},
      {R"({"candidates":{}})", "Malformed Gemini proxy reply: 'candidates' is not a list"},
      {R"({"candidates":[1]})", "Malformed Gemini proxy reply: 'candidates[0]' is not an object"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":5}]}}]})",
       "Malformed Gemini proxy reply: 'candidates[0].content.parts[1].text' is not a text"},
      {R"({"candidates":[{"content":{"parts":[{"thought":"yes"}]}}]})",
       "Malformed Gemini proxy reply: 'candidates[0].content.parts[0].thought' is not a boolean"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":[]}]}}]})",
       "Malformed Gemini proxy reply: 'candidates[0].content.parts[0].functionCall' is not an "
       "object"},
      {R"({"candidates":[{"groundingMetadata":1}]})",
       "Malformed Gemini proxy reply: 'candidates[0].groundingMetadata' is not an object"},
  };
  for (const auto& b : bads) {
    try {
      g::make_response(Json::parse(b.payload), usage);
      // Reached when no exception was thrown; without it an accepted bad payload would pass
      // unnoticed.
      ADD_FAILURE() << b.payload;
    } catch (const velkor::platform::runtime::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), b.error);
    }
  }

  struct Text {
    std::string response;
    Json text;
  };
  // Null means there was no text part at all, while an empty text part gives an empty string.
  // Parts marked as thought are skipped and the rest are joined, so think, a, b becomes ab.
  const Text texts[] = {
      {R"({})", nullptr},
      {R"({"candidates":[]})", nullptr},
      {R"({"candidates":[{"content":{"parts":[]}}]})", nullptr},
      {R"({"candidates":[{"content":{"parts":[{"function_call":{"name":"f"}}]}}]})", nullptr},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"a"},{"text":"b"}]}}]})",
       "ab"},
  };
  for (const auto& t : texts)
    EXPECT_EQ(g::response_text(Json::parse(t.response)), t.text) << t.response;

  // Both spellings; snake_case wins.
  Json part = Json::parse(R"({"function_call":{"name":"s"},"functionCall":{"name":"c"}})");
  EXPECT_EQ((*g::either(part, "function_call", "functionCall"))["name"], "s");
  // With the snake_case member gone, the lookup falls back to camelCase.
  part.erase("function_call");
  EXPECT_EQ((*g::either(part, "function_call", "functionCall"))["name"], "c");
}

// A reply whose grounding metadata has a search entry point costs 0.1 more. Bad input is logged
// and leaves usage unchanged instead of throwing.
TEST(GeminiResponse, SearchSurcharge) {
  struct Case {
    std::string response;
    Json usage;
    Json cost_after;  // null: usage unchanged
    std::string log;
  };
  const std::string grounded =
      R"({"candidates":[{"grounding_metadata":{"search_entry_point":{"rendered_content":"x"}}}]})";
  // The entry point just has to be present: an empty one still turns a cost of 1 into 1.1, while
  // metadata with nothing but search queries adds and logs nothing. The first result is written as
  // 0.001 + 0.1 because the doubles are compared exactly.
  const Case cases[] = {
      {grounded, {{"cost", 0.001}}, 0.001 + 0.1, ""},
      {R"({"candidates":[{"groundingMetadata":{"searchEntryPoint":{}}}]})", {{"cost", 1}}, 1.1, ""},
      {R"({"candidates":[{"grounding_metadata":{"web_search_queries":[]}}]})",
       {{"cost", 1}},
       nullptr,
       ""},
      {R"({"candidates":[{}]})", {{"cost", 1}}, nullptr, ""},
      {R"({"candidates":[]})",
       {{"cost", 1}},
       nullptr,
       "[ERROR] No grounding metadata: Malformed Gemini proxy reply: no candidates"},
      {grounded, nullptr, nullptr,
       "[ERROR] No grounding metadata: Malformed Gemini proxy reply: no usage record"},
      {grounded,
       {{"cost", "1"}},
       nullptr,
       "[ERROR] No grounding metadata: Malformed Gemini proxy reply: 'velkor_billing.cost' is not "
       "a number"},
      {grounded, {{"input_tokens", 1}}, nullptr, "[ERROR] No grounding metadata: 'cost'"},
  };
  for (const auto& c : cases) {
    velkor::testing::LogCapture logs;
    // A copy, because the cost is changed in place and c.usage is needed for the comparison.
    Json usage = c.usage;
    g::detail::add_search_cost(Json::parse(c.response), usage);
    if (c.cost_after.is_null())
      EXPECT_EQ(usage, c.usage) << c.response;
    else
      EXPECT_EQ(usage["cost"].get<double>(), c.cost_after.get<double>());
    if (c.log.empty())
      EXPECT_EQ(logs.text(), "") << c.response;
    else
      EXPECT_TRUE(logs.text().starts_with(c.log)) << logs.text();
  }
}

TEST(GeminiOptions, FromModelParams) {
  mc::ModelParams p;
  auto o = g::make_options(p);
  EXPECT_EQ(o.thinking_budget, -1);
  EXPECT_FALSE(o.web_search);
  // Two levels: the optional is set, but the schema pointer in it is null when the params name no
  // schema.
  ASSERT_TRUE(o.response_format.has_value());
  EXPECT_EQ(*o.response_format, nullptr);
  // An explicitly empty budget stays empty and does not fall back to the default of -1.
  p.thinking_budget = std::optional<int>();
  p.response_format = &velkor::reply_schemas::Selections;
  EXPECT_EQ(g::make_options(p).thinking_budget, std::nullopt);
  EXPECT_EQ(*g::make_options(p).response_format, &velkor::reply_schemas::Selections);
}
