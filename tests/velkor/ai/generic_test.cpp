// The generic family against the emulator: request goldens, the conversation, reply reading.
#include "velkor/ai/generic.hpp"

#include "velkor/ai/family_test_support.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace ge = velkor::ai::generic;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::error_of;

namespace {

// Adds nothing to the shared fixture but a suite name. The reader tests below need no fixture,
// since they parse literal completions and send no request.
class Generic : public velkor::testing::FamilyTest {};

}  // namespace

TEST(GenericReaders, OutputTextAndRefusal) {
  struct Case {
    std::string completion;
    Json text;
    Json refusal;
  };
  // An absent key or a null message gives the defaults, "" and false, but a null content comes
  // through as null, which keeps it apart from no content. The refusal is handed on as it came: 0
  // stays 0, and Json does not compare it equal to false.
  const Case cases[] = {
      {R"({})", "", false},
      {R"({"choices":[{}]})", "", false},
      {R"({"choices":[{"message":null}]})", "", false},
      {R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", nullptr, "no"},
      {R"({"choices":[{"message":{"content":"a","refusal":0}}]})", "a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ge::output_text(Json::parse(c.completion)), c.text) << c.completion;
    EXPECT_EQ(ge::output_refused(Json::parse(c.completion)), c.refusal) << c.completion;
  }
  struct Bad {
    std::string completion;
    std::string error;
  };
  // The error names the path to the part that is of the wrong kind. An empty 'choices' is an error
  // although an absent one is accepted above.
  const Bad bads[] = {
      {R"({"choices":[]})", "Malformed generic proxy reply: 'choices' is empty"},
      {R"({"choices":{}})", "Malformed generic proxy reply: 'choices' is not a list"},
      {R"({"choices":[[]]})", "Malformed generic proxy reply: 'choices[0]' is not an object"},
      {R"({"choices":[{"message":"m"}]})",
       "Malformed generic proxy reply: 'choices[0].message' is not an object"},
      {R"({"choices":[{"message":{"content":5}}]})",
       "Malformed generic proxy reply: 'choices[0].message.content' is not a text"},
  };
  for (const auto& b : bads)
    EXPECT_EQ(velkor::testing::error_of([&] { ge::output_text(Json::parse(b.completion)); }),
              b.error);
}

TEST_F(Generic, SingleRequestsOnTheConversation) {
  // The steps are used up in order, one for each call below, so adding or moving a call changes
  // the answer that the later ones get.
  emulator().add_model_lane({{"steps",
                              {{{"text", "hello"}},
                               {{"structured", {{"files", Json::array()}}}},
                               {{"refusal", "nope"}},
                               {{"nothing", true}}}}});
  // The call appends to this very object through the shared pointer, so its three entries become
  // four.
  auto messages = std::make_shared<Json>(Json::array({{{"role", "system"}, {"content", "s"}},
                                                      {{"role", "user"}, {"content", "u"}},
                                                      {{"role", "assistant"}, {"content", "a"}}}));
  auto r = rt::run_until_complete(ge::detail::call_generic_once(LlmModel::CLAUDE_3_5_HAIKU.value(),
                                                                "Hi", nullptr, "high", messages));
  EXPECT_EQ(r.replies, std::vector<Json>{"hello"});
  EXPECT_EQ(messages->size(), 4u);  // the prompt, not the answer
  auto sent = plaintexts("generic_proxy");
  // Compared as text, so the order of the keys counts too. The effort "high" leaves no trace for
  // this model, which gets a temperature; gpt-5-mini below gets reasoning_effort and no
  // temperature.
  EXPECT_EQ(
      sent[0],
      R"({"llm_family":"ANTHROPIC","call_type":"create","call_params":{"model":"claude-3-5-haiku-20241022","temperature":0.1,"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"user","content":"Hi"}]}})");
  // A schema turns call_type into "parse" and is sent by name; without a conversation, the prompt
  // is the sole message.
  r = rt::run_until_complete(ge::detail::call_generic_once(
      LlmModel::GPT_5_MINI.value(), "Hi", &velkor::reply_schemas::Selections, "low", nullptr));
  EXPECT_EQ(r.replies[0].dump(), R"({"files":[]})");
  EXPECT_EQ(
      plaintexts("generic_proxy")[1],
      R"({"llm_family":"OPENAI","call_type":"parse","call_params":{"model":"gpt-5-mini","reasoning_effort":"low","response_format":"Selections","messages":[{"role":"user","content":"Hi"}]}})");
  // Opened just before the refused call, so the exact comparison also shows that the refusal is
  // logged once as well as thrown.
  velkor::testing::LogCapture logs;
  EXPECT_EQ(error_of([&] {
              rt::run_until_complete(ge::detail::call_generic_once(
                  LlmModel::CLAUDE_3_5_HAIKU.value(), "Hi", &velkor::reply_schemas::Selections,
                  std::nullopt, nullptr));
            }),
            "LLM refused to generate output: nope");
  EXPECT_EQ(logs.text(), "[ERROR] LLM refused to generate output: nope\n");
  // A completion with content null gives [null].
  r = rt::run_until_complete(ge::detail::call_generic_once(LlmModel::CLAUDE_3_5_HAIKU.value(), "Hi",
                                                           nullptr, std::nullopt, nullptr));
  // Stops the test if the list is empty, since the next line reads its first entry.
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_TRUE(r.replies[0].is_null());
  for (const auto& rec : emulator().requests("functions.generic_proxy"))
    EXPECT_TRUE(rec["model"]["shape_errors"].empty()) << rec["model"].dump();
}

TEST_F(Generic, TimeoutThroughTheSeam) {
  mc::detail::set_proxy_timeout_override(0.3);
  // The delay of 5 s is far beyond the 0.3 s limit set above, so the limit ends the wait, not the
  // reply.
  emulator().add_model_lane({{"steps", {{{"text", "late"}, {"delay_ms", 5000}}}}});
  std::string e = error_of([&] {
    rt::run_until_complete(ge::detail::call_generic_once(LlmModel::CLAUDE_3_5_HAIKU.value(), "Hi",
                                                         nullptr, std::nullopt, nullptr));
  });
  EXPECT_TRUE(e.starts_with("Failed to call generic proxy: timed out after 0.3 s waiting for "))
      << e;
}
