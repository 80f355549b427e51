// The Gemini tool loop against the emulator over HTTP: the request golden, function responses
// of every kind, the conversation extended in place, reminders, the limit and failures.
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/family_test_support.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/ai/loop_test_support.hpp"
#include "velkor/ai/tools/tools.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace gm = velkor::ai::gemini;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::error_of;
using velkor::testing::fcall;
using velkor::testing::viewed;

namespace {

// Drives the Gemini tool loop from its first request to a final answer or a failure, with the
// emulator playing the model. A test queues the model's replies as a lane of steps, calls run, and
// then compares the recorded requests, the conversation list or the log text with what it expects.
// The list and the usage totals are passed as shared pointers, so a test can still read what the
// loop wrote to them after the call has thrown. Table tests call reset before each lane, because
// request counts are checked per row.
class GeminiLoop : public velkor::testing::LoopTest {
 protected:
  GeminiLoop() : LoopTest("gemini_proxy") {}
  // Blocks until the loop has finished; a failure comes out as an exception. A null schema asks
  // for a plain text answer.
  mc::FamilyResult run(std::vector<std::string> tools,
                       const velkor::platform::schema::RecordType* schema = nullptr,
                       std::shared_ptr<Json> messages = {},
                       std::shared_ptr<mc::UsageTotals> spent = {}) {
    return rt::run_until_complete(gm::call_gemini_llm(
        LlmModel::GEMINI_2_5_FLASH.value(), "Hi",
        loop_params(std::move(tools), schema, std::move(messages), std::move(spent))));
  }
};

}  // namespace

TEST_F(GeminiLoop, GoldenFirstRequest) {
  emulator().add_model_lane({{"steps", {{{"text", "hello"}}}}});
  const Json catalogue = velkor::ai::tools::TOOL_SCHEMAS();
  auto result = run({"view_file"});
  EXPECT_EQ(result.replies, std::vector<Json>{"hello"});
  // The step names no billing, so these are the emulator's default figures for one reply.
  EXPECT_EQ(result.usage.dump(), R"({"input_tokens":100,"output_tokens":20,"cost":0.001})");
  std::string plain = proxy_requests()[0]["plaintext"];
  // Compared as raw text, which also pins the key order and the nulls written for unset part
  // fields. The prefix stops at the tool's description, so rewording that text does not break the
  // test.
  EXPECT_TRUE(plain.starts_with(
      R"({"model":"gemini-2.5-flash","contents":[{"parts":[{"video_metadata":null,"thought":null,"inline_data":null,"file_data":null,"thought_signature":null,"code_execution_result":null,"executable_code":null,"function_call":null,"function_response":null,"text":"Hi"}],"role":"user"}],"config":{"temperature":0.15,"tools":[{"function_declarations":[{"name":"view_file","description":)"))
      << plain;
  EXPECT_TRUE(plain.ends_with(
      R"(,"required":["filepath"]}}]}],"automatic_function_calling":{"disable":true,"maximum_remote_calls":10},"thinking_config":{"thinking_budget":-1}}})"))
      << plain;
  // The sanitising worked on copies.
  EXPECT_EQ(velkor::ai::tools::TOOL_SCHEMAS(), catalogue);
  expect_clean_shapes();
}

// One model turn with five calls must give one tool turn with five responses in the same order. A
// call that fails becomes an error response, and the loop still goes on to the next request.
TEST_F(GeminiLoop, FunctionResponsesAndLogLines) {
  // remove_file is missing from the enabled list, no_such is on the list but has no
  // implementation, the second view_file passes an unknown argument, and final_response is not
  // offered because there is no schema.
  emulator().add_model_lane(
      {{"steps",
        {{{"tool_calls",
           {fcall("view_file", {{"filepath", "a.txt"}}),
            fcall("remove_file", {{"filepath", "a.txt"}}), fcall("no_such", Json::object()),
            fcall("view_file", {{"bad", 1}}),
            fcall("final_response", {{"files", Json::array()}})}}},
         {{"text", "done"}}}}});
  auto messages = std::make_shared<Json>(Json::array());
  velkor::testing::LogCapture logs;
  auto result = run({"view_file", "no_such"}, nullptr, messages);
  EXPECT_EQ(result.replies, std::vector<Json>{"done"});
  const std::string list = "['view_file', 'no_such']";
  ASSERT_EQ(messages->size(), 4u);  // prompt, model, tool, model
  const Json& tool = (*messages)[2];
  EXPECT_EQ(tool["role"], "tool");
  const Json expected = Json::array({
      {{"name", "view_file"}, {"response", {{"output", viewed("a.txt")}}}},
      {{"name", "remove_file"},
       {"response", {{"error", "Tool 'remove_file' is disabled. Available tools: " + list}}}},
      {{"name", "no_such"}, {"response", {{"error", "Tool no_such not found."}}}},
      {{"name", "view_file"},
       {"response",
        {{"error",
          "Error executing tool view_file: view_file() got an unexpected keyword "
          "argument 'bad'"}}}},
      {{"name", "final_response"},
       {"response", {{"error", "Tool 'final_response' is disabled. Available tools: " + list}}}},
  });
  ASSERT_EQ(tool["parts"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& fr = tool["parts"][i]["function_response"];
    // The calls carried no id, so a response is tied to its call by name and position.
    EXPECT_EQ(fr["id"], nullptr);
    EXPECT_EQ(fr["name"], expected[i]["name"]);
    EXPECT_EQ(fr["response"], expected[i]["response"]);
    EXPECT_EQ(tool["parts"][i]["text"], nullptr);
  }
  // The model turn goes back exactly as received.
  EXPECT_EQ((*messages)[1]["parts"][0].dump(),
            R"({"function_call":{"name":"view_file","args":{"filepath":"a.txt"}}})");
  // Without its last turn the list must equal the contents of the second request: prompt, model
  // turn, tool turn.
  Json sent = *messages;
  sent.erase(sent.size() - 1);  // the last model turn is never sent
  EXPECT_EQ(payloads()[1]["contents"], sent);
  EXPECT_EQ(velkor::testing::without_tool_lines(logs.text()),
            "[DEBUG] Gemini tool call iteration: 1\n"
            "[WARNING] LLM attempted to call disabled tool: 'remove_file'.\n"
            "[ERROR] Tool 'no_such' not found in tool_mapping.\n"
            "[ERROR] Error executing tool 'view_file': view_file() got an unexpected keyword "
            "argument 'bad'\n"
            "[WARNING] LLM attempted to call disabled tool: 'final_response'.\n"
            "[DEBUG] Gemini tool call iteration: 2\n");
  expect_clean_shapes();
}

// The roles show where each run stopped. In the first row added here the prompt, the bad final
// call, its tool error, the reply without candidates and a reminder give five turns; the valid
// answer to the third request ends the run and is not appended.
TEST_F(GeminiLoop, FinalRepliesRemindersAndEnds) {
  const Json files = {{"files", {"a.txt"}}};
  auto cases = velkor::testing::final_reply_rows_around_other_calls(files);
  // Without a schema a reply with no candidates is a valid end: the result is null, yet a model
  // turn is still recorded. Camel case calls must be read just like snake case ones.
  cases.insert(
      cases.end(),
      {
          {"invalid final, no candidates, valid",
           {{{"tool_calls", {fcall("final_response", {{"files", 5}})}}},
            {{"no_candidates", true}},
            {{"structured", files}}},
           &velkor::reply_schemas::Selections,
           {"view_file"},
           {files},
           3,
           {"user", "model", "tool", "model", "user"}},
          {"no schema, no candidates: null text",
           {{{"no_candidates", true}}},
           nullptr,
           {"view_file"},
           {nullptr},
           1,
           {"user", "model"}},
          {"camel case calls",
           {{{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}}, {"case", "camel"}},
            {{"text", "end"}, {"case", "camel"}}},
           nullptr,
           {"view_file"},
           {"end"},
           2,
           {"user", "model", "tool", "model"}},
      });
  for (const auto& c : cases) {
    reset();
    emulator().add_model_lane({{"steps", c.steps}});
    auto messages = std::make_shared<Json>(Json::array());
    auto result = run(c.tools, c.schema, messages);
    EXPECT_EQ(result.replies, c.replies) << c.name;
    EXPECT_EQ(payloads().size(), c.requests) << c.name;
    std::vector<std::string> roles;
    for (const auto& m : *messages) roles.push_back(m["role"]);
    EXPECT_EQ(roles, c.roles) << c.name;
    EXPECT_FALSE(std::filesystem::exists(project.root() / "b.txt")) << c.name;
    expect_clean_shapes();
  }
}

TEST_F(GeminiLoop, RoundLimit) {
  // A times value of 0 makes the one step answer all 100 requests.
  emulator().add_model_lane(
      {{"steps", {{{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}}, {"times", 0}}}}});
  velkor::testing::LogCapture logs(velkor::platform::runtime::logging::Level::WARNING);
  // The run ends in an exception and returns no result, so its usage has to be read from here.
  auto spent = std::make_shared<mc::UsageTotals>();
  EXPECT_EQ(error_of([&] { run({"view_file"}, nullptr, {}, spent); }),
            "Problem using Gemini: the model gave no valid final answer in 100 tool calls.");
  EXPECT_EQ(payloads().size(), 100u);
  // Added up round by round, because 100 * 0.001 may differ from the sum in the last bits and the
  // comparison is exact.
  double cost = 0.0;
  for (int i = 0; i < 100; ++i) cost += 0.001;
  EXPECT_EQ(spent->sums()["input_tokens"], 10000);
  EXPECT_EQ(spent->sums()["cost"].get<double>(), cost);
  EXPECT_TRUE(velkor::testing::without_tool_lines(logs.text())
                  .starts_with("[WARNING] Reached maximum tool calls (100) without final response "
                               "for Gemini.\n[ERROR] Problem using Gemini: the model gave no "
                               "valid final answer in 100 tool calls."))
      << logs.text();
}

// Two good rounds come before each failure. Errors in fetching or checking the payload carry the
// extra API call prefix; errors in the billing record or the call arguments carry just the outer
// one.
TEST_F(GeminiLoop, FailuresAreWrapped) {
  const Json good = {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}};
  const velkor::testing::LaterRoundFailure cases[] = {
      {{{"text", "x"}, {"billing", nullptr}}, "Problem using Gemini: 'velkor_billing'"},
      {{{"text", "x"}, {"billing", {{"input_tokens", 1}, {"output_tokens", 1}}}},
       "Problem using Gemini: 'cost'"},
      {{{"text", "x"}, {"billing", {{"input_tokens", true}, {"output_tokens", 1}, {"cost", 1}}}},
       "Problem using Gemini: Malformed Gemini proxy reply: 'velkor_billing.input_tokens' is not a "
       "number"},
      {{{"payload", nullptr}},
       "Problem using Gemini: Gemini API call failed during tool loop: Malformed Gemini proxy "
       "reply: no payload"},
      {{{"payload", {{"candidates", {{"a", 1}}}, {"velkor_billing", good}}}},
       "Problem using Gemini: Gemini API call failed during tool loop: Malformed Gemini proxy "
       "reply: 'candidates' is not a list"},
      {{{"tool_calls", {{{"name", "view_file"}}}}},
       "Problem using Gemini: Malformed Gemini proxy reply: "
       "'candidates[0].content.parts[0].function_call.args' is not an object"},
      {{{"tool_calls", {{{"name", "view_file"}, {"arguments_raw", Json::array()}}}}},
       "Problem using Gemini: Malformed Gemini proxy reply: "
       "'candidates[0].content.parts[0].function_call.args' is not an object"},
      {{{"error", "boom"}, {"status", 500}},
       "Problem using Gemini: Gemini API call failed during tool loop: Failed to call Gemini "
       "proxy: "},
  };
  const Json round = velkor::testing::view_round(10, 0.5);
  for (const auto& c : cases) {
    reset();
    emulator().add_model_lane({{"steps", {round, round, c.last_step}}});
    auto messages = std::make_shared<Json>(Json::array());
    auto spent = std::make_shared<mc::UsageTotals>();
    velkor::testing::LogCapture logs(velkor::platform::runtime::logging::Level::ERROR);
    std::string e = error_of([&] { run({"view_file"}, nullptr, messages, spent); });
    EXPECT_TRUE(e.starts_with(c.error)) << c.last_step.dump() << " gave " << e;
    EXPECT_EQ(payloads().size(), 3u);
    // Prompt plus a model and a tool turn for each of the two good rounds, 1 + 2 * 2; the failing
    // reply adds nothing.
    EXPECT_EQ(messages->size(), 5u) << c.last_step.dump();
    Json usage = spent->as_usage();
    // The good rounds give 2 * 10 tokens. This is a lower bound because some failing replies bring
    // billing of their own.
    EXPECT_GE(usage["input_tokens"].get<int>(), 20) << usage.dump();
    if (c.error.find("Failed to call Gemini proxy") != std::string::npos) {
      std::string text = logs.text();
      auto a = text.find("[ERROR] Error calling Gemini proxy function: ");
      auto b = text.find("[ERROR] Gemini API call failed during tool loop: Failed to call");
      auto d = text.find("[ERROR] Problem using Gemini: Gemini API call failed");
      // A search that finds nothing gives npos, the largest value, so a missing first or second
      // line already breaks the ordering and d alone needs its own test.
      EXPECT_TRUE(a < b && b < d && d != std::string::npos) << text;
    }
  }
}

// Calls the inner function directly with default options, so the message lacks the outer "Problem
// using Gemini" prefix. The error must come before any request: no lane is queued and the emulator
// must have seen no function call.
TEST_F(GeminiLoop, MissingToolNamesSendsNothing) {
  gm::Options options;
  velkor::testing::LogCapture logs;
  EXPECT_EQ(error_of([&] {
              rt::run_until_complete(
                  gm::detail::call_gemini_tools(LlmModel::GEMINI_2_5_FLASH.value(), "Hi", options));
            }),
            "tool_names not provided for gemini call with tools: 'tool_names'");
  EXPECT_TRUE(logs.text().starts_with(
      "[ERROR] tool_names not provided for gemini call with tools: 'tool_names'\n"));
  EXPECT_TRUE(emulator().requests("functions.*").empty());
}
