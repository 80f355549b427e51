// The OpenAI family against the emulator: request goldens, reply reading and failures.
#include "velkor/ai/openai.hpp"

#include "platform/runtime/errors.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/ai/family_test_support.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace oa = velkor::ai::openai;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::error_of;

namespace {

// The cases that call the proxy share this fixture. The collate cases need none and use a
// different suite name, since GoogleTest does not let TEST and TEST_F share one suite.
class OpenAI : public velkor::testing::FamilyTest {};

}  // namespace

// Texts are joined in order with no separator, across messages as well as inside one: "a" from the
// first message and "b" from the second give "ab". Reasoning items, function calls and refusal
// parts add nothing.
TEST(OpenAICollate, TextOfMessagesOnly) {
  struct Case {
    std::string response;
    std::string text;
  };
  // A missing output, a null one, a message without content and an item without a type all count
  // as empty, not as malformed.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"output":null})", ""},
      {R"({"output":[{"type":"reasoning"},{"type":"function_call","name":"f"},
         {"type":"message","content":[{"type":"output_text","text":"a"}]},
         {"type":"message","content":[{"type":"refusal","refusal":"r"},{"type":"output_text","text":"b"}]}]})",
       "ab"},
      {R"({"output":[{"type":"message"}, {}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::collate_text(Json::parse(c.response)), c.text);
  struct Bad {
    std::string response;
    std::string error;
  };
  // A value of the wrong type is reported with its full path and index. A missing text key gives
  // just the quoted key name, so the two kinds of failure read differently.
  const Bad bads[] = {
      {R"({"output":{}})", "Malformed OpenAI proxy reply: 'output' is not a list"},
      {R"({"output":[3]})", "Malformed OpenAI proxy reply: 'output[0]' is not an object"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text"}]}]})", "'text'"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":1}]}]})",
       "Malformed OpenAI proxy reply: 'output[0].content[0].text' is not a text"},
      {R"({"output":[{"type":5}]})",
       "Malformed OpenAI proxy reply: 'output[0].type' is not a text"},
  };
  for (const auto& b : bads) {
    EXPECT_EQ(velkor::testing::error_of([&] { oa::collate_text(Json::parse(b.response)); }),
              b.error);
  }
}

TEST_F(OpenAI, SingleRequestGoldensAndReplies) {
  // The lane answers one step per call, in order: the plain text goes to the first call below and
  // the structured reply to the second.
  emulator().add_model_lane(
      {{"proxy", "openai_proxy"},
       {"steps",
        {{{"text", "hello"},
          {"billing", {{"input_tokens", 1}, {"output_tokens", 2}, {"cost", 3}, {"extra", 4}}}},
         {{"structured", {{"files", {"a.py"}}}}}}}});
  auto text = rt::run_until_complete(
      oa::detail::call_openai_once(LlmModel::GPT_4_1.value(), "Hi", nullptr, "low"));
  EXPECT_EQ(text.replies, std::vector<Json>{"hello"});
  // The usage is the billing object as it came: key order is kept and the unknown key "extra" is
  // passed on.
  EXPECT_EQ(text.usage.dump(), R"({"input_tokens":1,"output_tokens":2,"cost":3,"extra":4})");
  auto parsed = rt::run_until_complete(oa::detail::call_openai_once(
      LlmModel::GPT_5_MINI.value(), "Hi", &velkor::reply_schemas::Selections, "low"));
  // With a record type the reply is the parsed object itself, while the plain call above gives a
  // JSON string.
  EXPECT_EQ(parsed.replies[0].dump(), R"({"files":["a.py"]})");
  auto sent = plaintexts("openai_proxy");
  ASSERT_EQ(sent.size(), 2u);
  // The comparison is on raw text, so key order counts too. The effort "low" was passed for this
  // model as well, yet the request has a temperature and no reasoning block.
  EXPECT_EQ(
      sent[0],
      R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"input":[{"role":"user","content":"Hi"}]}})");
  // Passing a record type turns "create" into "parse" and sends the type's name as text_format.
  // This model gets the reasoning effort and no temperature.
  EXPECT_EQ(
      sent[1],
      R"({"call_type":"parse","call_params":{"model":"gpt-5-mini","reasoning":{"effort":"low"},"text_format":"Selections","input":[{"role":"user","content":"Hi"}]}})");
  for (const auto& r : emulator().requests("functions.openai_proxy"))
    EXPECT_TRUE(r["model"]["shape_errors"].empty());
}

TEST_F(OpenAI, SingleRequestFailures) {
  // An empty error means the call is expected to return, and the usage is compared in that case
  // alone.
  struct Case {
    Json step;
    bool parse;
    std::string error;
    Json usage;  // when it returns
  };
  // A null velkor_billing inside the payload is accepted and gives null usage, but a payload
  // without the key fails with the bare key name. Billing must be an object, though its values are
  // not checked here: a cost of "free" comes back as it is. A null payload and a body without one
  // give the same message.
  const Case cases[] = {
      {{{"payload", {{"output", Json::array()}, {"velkor_billing", nullptr}}}}, false, "", nullptr},
      {{{"text", "x"}, {"billing", nullptr}}, false, "'velkor_billing'", nullptr},
      {{{"payload", {{"output", Json::array()}}}}, false, "'velkor_billing'", nullptr},
      {{{"text", "x"}, {"billing", {{"cost", "free"}}}}, false, "", {{"cost", "free"}}},
      {{{"text", "x"}, {"billing", 5}},
       false,
       "Malformed OpenAI proxy reply: 'velkor_billing' is not an object",
       nullptr},
      {{{"payload", nullptr}}, false, "Malformed OpenAI proxy reply: no payload", nullptr},
      {{{"body", {{"success", false}}}},
       false,
       "Malformed OpenAI proxy reply: no payload",
       nullptr},
      {{{"refusal", "no"}}, true, "LLM refused to generate output.", nullptr},
      {{{"text", "x"}}, true, "'output_parsed'", nullptr},
  };
  for (const auto& c : cases) {
    // Lanes are cleared for each row so that a step left over from an earlier row cannot answer
    // this one.
    emulator().clear_model_lanes();
    emulator().add_model_lane({{"steps", Json::array({c.step})}});
    // Declared outside the lambda so that it outlives the call. It keeps its default value when
    // the call throws.
    mc::FamilyResult result;
    std::string e = error_of([&] {
      result = rt::run_until_complete(oa::detail::call_openai_once(
          LlmModel::GPT_4_1.value(), "Hi", c.parse ? &velkor::reply_schemas::Selections : nullptr,
          std::nullopt));
    });
    EXPECT_EQ(e, c.error) << c.step.dump();
    if (e.empty()) EXPECT_EQ(result.usage, c.usage) << c.step.dump();
  }
}

TEST_F(OpenAI, ProxyFailuresAndNoToken) {
  velkor::testing::script_reply("functions.openai_proxy", 500, "down");
  velkor::testing::LogCapture logs;
  std::string e = error_of([&] {
    rt::run_until_complete(
        oa::detail::call_openai_once(LlmModel::GPT_4_1.value(), "Hi", nullptr, std::nullopt));
  });
  EXPECT_TRUE(e.starts_with("Failed to call OpenAI proxy: ")) << e;
  // The failed request is logged as JSON indented by two spaces, with call_type first.
  EXPECT_NE(
      logs.text().find("[ERROR] Payload:\n{\n  \"call_type\": \"create\",\n  \"call_params\""),
      std::string::npos);
  // An empty token counts as not signed in, and the call must stop before anything is sent.
  velkor::testing::set_id_token(app, "");
  // The failed call above already reached the proxy. Without this the check for an empty request
  // list at the end would see that request.
  emulator().clear_requests();
  EXPECT_EQ(error_of([&] {
              rt::run_until_complete(oa::detail::call_openai_once(LlmModel::GPT_4_1.value(), "Hi",
                                                                  nullptr, std::nullopt));
            }),
            "User not authenticated. Cannot call OpenAI proxy.");
  EXPECT_TRUE(emulator().requests("functions.*").empty());
}

TEST_F(OpenAI, SpentIsKeptWhenTheCallFails) {
  emulator().add_model_lane(
      {{"steps",
        {{{"refusal", "no"},
          {"billing", {{"input_tokens", 7}, {"output_tokens", 1}, {"cost", 0.5}}}}}}});
  // The exception on a refusal leaves no result to read the usage from, so the caller passes in
  // shared totals, which the call must add to before it throws.
  auto spent = std::make_shared<mc::UsageTotals>();
  EXPECT_EQ(error_of([&] {
              rt::run_until_complete(oa::detail::call_openai_once(
                  LlmModel::GPT_4_1.value(), "Hi", &velkor::reply_schemas::Selections, std::nullopt,
                  spent));
            }),
            "LLM refused to generate output.");
  EXPECT_EQ(spent->as_usage().dump(), R"({"input_tokens":7,"output_tokens":1,"cost":0.5})");
}
