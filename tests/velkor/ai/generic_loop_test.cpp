// The generic tool loop against the emulator over HTTP: the caller's conversation extended in
// place, outcomes of every kind of call, reminders, the round limit and later-round failures.
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/family_test_support.hpp"
#include "velkor/ai/generic.hpp"
#include "velkor/ai/loop_test_support.hpp"
#include "velkor/ai/tools/tools.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace ge = velkor::ai::generic;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::error_of;
using velkor::testing::fcall;
using velkor::testing::viewed;

namespace {

// Runs the generic tool loop over HTTP, with the emulator's queued steps as the model's replies.
// Calls in a reply are answered by tool messages appended to the caller's list, and that list is
// what the next request sends; a reply that ends the run is returned and not appended. Table rows
// start with reset and a fresh list, since requests and messages are counted exactly. Errors reach
// the tests without the "Problem using" prefix that the Gemini loop adds.
class GenericLoop : public velkor::testing::LoopTest {
 protected:
  GenericLoop() : LoopTest("generic_proxy") {}
  // The model is a parameter because extra_body depends on the provider set in it; the other
  // callers keep the default.
  mc::FamilyResult run(
      std::vector<std::string> tools, const velkor::platform::schema::RecordType* schema = nullptr,
      std::shared_ptr<Json> messages = {}, std::shared_ptr<mc::UsageTotals> spent = {},
      const velkor::enums::LlmModelMap& model = LlmModel::CLAUDE_3_5_HAIKU.value()) {
    return rt::run_until_complete(ge::call_generic_llm(
        model, "Hi", loop_params(std::move(tools), schema, std::move(messages), std::move(spent))));
  }
};

}  // namespace

// Eight calls in one reply give eight tool messages in call order. No single failure ends the
// round: the model sees each error as the content of the matching message and gets another turn.
TEST_F(GenericLoop, EveryOutcomeOfOneRound) {
  // Besides disabled, unregistered and wrongly called tools, there are arguments that are broken
  // JSON, arguments that are a list instead of text, and a call with neither name nor id.
  emulator().add_model_lane(
      {{"steps",
        {{{"tool_calls",
           {fcall("view_file", {{"filepath", "a.txt"}}),
            fcall("remove_file", {{"filepath", "a.txt"}}),
            fcall("no_such", Json::object()),
            fcall("view_file", {{"bad", 1}}),
            {{"name", "view_file"}, {"arguments_text", "{"}},
            {{"name", "view_file"}, {"arguments_raw", Json::array({1})}},
            {{"name", nullptr}, {"arguments", Json::object()}, {"id", nullptr}},
            fcall("final_response", {{"files", Json::array()}})}}},
         {{"text", "done"}}}}});
  // The list already holds a system message, so the prompt must be added after it and not replace
  // it.
  auto messages = std::make_shared<Json>(Json::array({{{"role", "system"}, {"content", "S"}}}));
  velkor::testing::LogCapture logs;
  auto result = run({"view_file", "no_such"}, nullptr, messages);
  EXPECT_EQ(result.replies, std::vector<Json>{"done"});
  EXPECT_EQ(result.usage.dump(), R"({"input_tokens":200,"output_tokens":40,"cost":0.002})");
  const std::string list = "['view_file', 'no_such']";
  // The broken argument text { fails at char 1, where a property name should follow. A null name
  // is shown as None and is stopped by the enabled list, as is final_response, which is not
  // offered without a schema.
  const std::vector<std::string> contents = {
      viewed("a.txt"),
      "ERROR: Tool 'remove_file' is disabled. Available tools: " + list,
      "ERROR - no tool for no_such",
      "ERROR executing view_file: view_file() got an unexpected keyword argument 'bad'",
      "ERROR decoding arguments for view_file: Expecting property name enclosed in double quotes: "
      "line 1 column 2 (char 1)",
      "ERROR decoding arguments for view_file: the JSON object must be str, bytes or bytearray, "
      "not list",
      "ERROR: Tool 'None' is disabled. Available tools: " + list,
      "ERROR: Tool 'final_response' is disabled. Available tools: " + list,
  };
  // system, prompt, assistant message once, then one tool message per call.
  ASSERT_EQ(messages->size(), 3 + contents.size());
  EXPECT_EQ((*messages)[1], Json({{"role", "user"}, {"content", "Hi"}}));
  EXPECT_EQ((*messages)[2]["role"], "assistant");
  EXPECT_EQ((*messages)[2]["tool_calls"].size(), 8u);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Json& m = (*messages)[3 + i];
    EXPECT_EQ(m["role"], "tool");
    EXPECT_EQ(m["content"], contents[i]) << i;
    // Ids run from call_emu_1_1 to call_emu_1_8. The call at index 6 came with a null id, and null
    // has to go back rather than an invented one.
    EXPECT_EQ(m["tool_call_id"],
              i == 6 ? Json(nullptr) : Json("call_emu_1_" + std::to_string(i + 1)));
  }
  auto sent = call_params();
  ASSERT_EQ(sent.size(), 2u);
  // Equal to the whole list, because the final text "done" was not appended to it.
  EXPECT_EQ(sent[1]["messages"], *messages);
  EXPECT_EQ(
      velkor::testing::without_tool_lines(logs.text()),
      "[WARNING] LLM attempted to call disabled tool: 'remove_file'. Enabled tools: " + list +
          "\n[ERROR] No tool registered for 'no_such'\n"
          "[ERROR] Error invoking tool 'view_file': view_file() got an unexpected keyword "
          "argument 'bad'\n"
          "[ERROR] Error decoding JSON arguments for view_file: Expecting property name "
          "enclosed in double quotes: line 1 column 2 (char 1)\n"
          "[ERROR] Error decoding JSON arguments for view_file: the JSON object must be str, "
          "bytes or bytearray, not list\n"
          "[WARNING] LLM attempted to call disabled tool: 'None'. Enabled tools: " +
          list +
          "\n[WARNING] LLM attempted to call disabled tool: 'final_response'. Enabled tools: " +
          list + "\n");
  expect_clean_shapes();
}

// With a schema, plain text does not end the run. In the first row added here the bad final call
// gets a tool error, the text gets a reminder, and the valid answer to the third request ends the
// run, which leaves five messages.
TEST_F(GenericLoop, FinalRepliesRemindersAndPlainEnds) {
  const Json files = {{"files", {"a.txt"}}};
  const Json reminder = {{"role", "user"}, {"content", std::string(mc::REMINDER)}};
  auto cases = velkor::testing::final_reply_rows_around_other_calls(files);
  // Without a schema a reply whose content is null ends the run at once, so the list holds just
  // the prompt.
  cases.insert(cases.end(), {
                                {"invalid final, text, valid",
                                 {{{"tool_calls", {fcall("final_response", {{"files", 5}})}}},
                                  {{"text", "plain"}},
                                  {{"structured", files}}},
                                 &velkor::reply_schemas::Selections,
                                 {},
                                 {files},
                                 3,
                                 {"user", "assistant", "tool", "assistant", "user"}},
                                {"no schema, nothing: content null ends",
                                 {{{"nothing", true}}},
                                 nullptr,
                                 {},
                                 {nullptr},
                                 1,
                                 {"user"}},
                            });
  for (const auto& c : cases) {
    reset();
    emulator().add_model_lane({{"steps", c.steps}});
    auto messages = std::make_shared<Json>(Json::array());
    auto result = run(c.tools, c.schema, messages);
    EXPECT_EQ(result.replies, c.replies) << c.name;
    EXPECT_EQ(call_params().size(), c.requests) << c.name;
    std::vector<std::string> roles;
    for (const auto& m : *messages) roles.push_back(m["role"]);
    EXPECT_EQ(roles, c.roles) << c.name;
    // Five roles mean the run ended on the reply to a reminder, so the last message must be the
    // exact reminder text.
    if (c.roles.size() == 5) EXPECT_EQ(messages->back(), reminder);
    EXPECT_FALSE(std::filesystem::exists(project.root() / "b.txt")) << c.name;
    expect_clean_shapes();
  }
}

TEST_F(GenericLoop, OfferedToolsAndExtraBody) {
  // The provider name set here becomes the one entry of the order list in extra_body, with
  // fallbacks off.
  static constexpr velkor::enums::LlmModelMap routed{.id = "example/model",
                                                     .family = velkor::enums::LlmFamily::OPENROUTER,
                                                     .input_cost = 1,
                                                     .output_cost = 1,
                                                     .reasoning = true,
                                                     .openrouter_provider = "ExampleProvider"};
  emulator().add_model_lane({{"steps", {{{"structured", {{"files", {"a.txt"}}}}}}}});
  run({"safe_shell", "view_file"}, &velkor::reply_schemas::Selections, {}, {}, routed);
  auto sent = call_params();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  // The keys are collected in the order sent, so the comparison covers their order too.
  for (const auto& [k, v] : sent[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "tools", "tool_choice", "extra_body", "messages"}));
  EXPECT_EQ(sent[0]["extra_body"].dump(),
            R"({"provider":{"order":["ExampleProvider"],"allow_fallbacks":false}})");
  std::vector<std::string> offered;
  for (const auto& t : sent[0]["tools"]) offered.push_back(t["function"]["name"]);
  // The caller asked for safe_shell before view_file; the request has its own order and puts
  // final_response, added for the schema, first.
  EXPECT_EQ(offered, (std::vector<std::string>{"final_response", "view_file", "safe_shell"}));
  // Without tools: one request, no extra_body.
  reset();
  emulator().add_model_lane({{"steps", {{{"text", "ok"}}}}});
  mc::ModelParams none;
  // Default params ask for no tools, and the provider choice is then left out even though the
  // model has one.
  rt::run_until_complete(ge::call_generic_llm(routed, "Hi", none));
  sent = call_params();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("extra_body"));
  // An empty tool list without a schema sends neither tools nor tool_choice.
  reset();
  emulator().add_model_lane({{"steps", {{{"text", "ok"}}}}});
  EXPECT_EQ(run({}).replies, std::vector<Json>{"ok"});
  sent = call_params();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[0].contains("tool_choice"));
}

// A loop that never ends fails after its last round, naming the limit and what kept the last
// rounds from ending it; the usage of every round is counted all the same.
TEST_F(GenericLoop, RoundLimit) {
  struct Case {
    Json step;
    std::size_t messages;  // the prompt, then two per round
    std::string error;
  };
  // Both rows end with 1 + 2 * 100 = 201 messages: a text answer is followed by a reminder, a bad
  // final_response call by a tool message. The last problem in the error text tells the two apart.
  const std::vector<Case> cases = {
      {{{"text", "again"}, {"times", 0}},
       1u + 200u,
       "the model gave no valid final answer in 100 tool calls (last problem: it answered "
       "without calling final_response)."},
      {{{"tool_calls", {fcall("final_response", {{"files", 5}})}}, {"times", 0}},
       1u + 200u,
       "the model gave no valid final answer in 100 tool calls (last problem: files: Input "
       "should be a valid list)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reset();
    emulator().add_model_lane({{"steps", {c.step}}});
    auto messages = std::make_shared<Json>(Json::array());
    auto spent = std::make_shared<mc::UsageTotals>();
    velkor::testing::LogCapture logs(velkor::platform::runtime::logging::Level::WARNING);
    EXPECT_EQ(error_of([&] { run({}, &velkor::reply_schemas::Selections, messages, spent); }),
              c.error);
    EXPECT_EQ(call_params().size(), 100u);
    EXPECT_EQ(messages->size(), c.messages);
    // Repeated addition, since 100 * 0.001 may round differently and the comparison is exact.
    double cost = 0;
    for (int i = 0; i < 100; ++i) cost += 0.001;
    EXPECT_EQ(spent->sums()["input_tokens"], 10000);
    EXPECT_EQ(spent->sums()["cost"].get<double>(), cost);
    EXPECT_NE(
        logs.text().find("[WARNING] Reached maximum tool calls (100) without final response.\n"),
        std::string::npos)
        << logs.text();
  }
}

// The usage of a run is the sum over its replies, 10 + 20 + 30 input tokens here. When a third
// reply fails, the first two rounds stay counted and stay in the list.
TEST_F(GenericLoop, UsageSumsAndFailureInRoundThree) {
  const auto round = velkor::testing::view_round;
  emulator().add_model_lane(
      {{"steps",
        {round(10, 0.01),
         round(20, 0.02),
         {{"text", "end"},
          {"billing", {{"input_tokens", 30}, {"output_tokens", 1}, {"cost", 0.03}}}}}}});
  auto result = run({"view_file"});
  EXPECT_EQ(result.usage["input_tokens"], 60);
  EXPECT_EQ(result.usage["cost"].get<double>(), 0.01 + 0.02 + 0.03);

  // The failures cover billing that is missing or lacks a field, a payload of the wrong shape and
  // an HTTP error. The rows with bad choices carry complete billing, so the choices alone are to
  // blame.
  const velkor::testing::LaterRoundFailure cases[] = {
      {{{"text", "x"}, {"billing", nullptr}}, "'velkor_billing'"},
      {{{"text", "x"}, {"billing", {{"input_tokens", 1}, {"cost", 1}}}}, "'output_tokens'"},
      {{{"payload", nullptr}}, "Malformed generic proxy reply: no payload"},
      {{{"payload",
         {{"choices", Json::array()},
          {"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}}}}}},
       "Malformed generic proxy reply: 'choices' is empty"},
      {{{"payload",
         {{"choices", {5}},
          {"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}}}}}},
       "Malformed generic proxy reply: 'choices[0]' is not an object"},
      {{{"error", "boom"}, {"status", 500}}, "Failed to call generic proxy: "},
  };
  for (const auto& c : cases) {
    reset();
    emulator().add_model_lane({{"steps", {round(10, 0.5), round(20, 0.25), c.last_step}}});
    auto messages = std::make_shared<Json>(Json::array());
    auto spent = std::make_shared<mc::UsageTotals>();
    std::string e = error_of([&] { run({"view_file"}, nullptr, messages, spent); });
    EXPECT_TRUE(e.starts_with(c.error)) << c.last_step.dump() << " gave " << e;
    // Two good rounds and the failing one; a retry would show as a fourth request.
    EXPECT_EQ(call_params().size(), 3u);
    // The prompt and two rounds (assistant + tool each) stay in the caller's list.
    EXPECT_EQ(messages->size(), 5u) << c.last_step.dump();
    Json usage = spent->as_usage();
    // At least 10 + 20 tokens; some failing replies carry billing that may be counted as well.
    EXPECT_GE(usage["input_tokens"].get<int>(), 30) << usage.dump();
  }
}
