// The OpenAI tool loop against the emulator over HTTP: outcomes of every kind of call, final
// replies, reminders, the round limit, failures in later rounds and concurrent calls.
#include <chrono>
#include <cmath>
#include <thread>

#include <unistd.h>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "support/cancel.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/ai/family_test_support.hpp"
#include "velkor/ai/loop_test_support.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace oa = velkor::ai::openai;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::error_of;
using velkor::testing::fcall;
using velkor::testing::viewed;

namespace {

// Runs the OpenAI tool loop over HTTP against scripted model lanes and checks both ends of the
// conversation. A test scripts the steps of a lane, runs a call to completion, then compares the
// result with the requests the emulator recorded. Follow-up requests carry tool outputs or a
// reminder and name the previous response. Usage is added up over the rounds and can also be
// collected in shared totals, which stay readable when the call throws. The concurrency and
// cancellation tests spawn the call themselves instead of using the blocking helper.
class OpenAILoop : public velkor::testing::LoopTest {
 protected:
  OpenAILoop() : LoopTest("openai_proxy") {}
  // Blocks until the loop ends and lets its exceptions through. Pass spent when the usage of a
  // failing call matters, because then there is no result to read it from.
  mc::FamilyResult call(std::vector<std::string> tools,
                        const velkor::platform::schema::RecordType* schema = nullptr,
                        std::string prompt = "Hi", std::shared_ptr<mc::UsageTotals> spent = {}) {
    return rt::run_until_complete(
        oa::call_openai_llm(LlmModel::GPT_4_1.value(), std::move(prompt),
                            loop_params(std::move(tools), schema, {}, std::move(spent))));
  }
};

}  // namespace

// One reply asks for nine calls, each ending in its own way, and the second reply ends the loop
// with text. A failing call must not stop the others: each gets an output, in the order asked.
TEST_F(OpenAILoop, EveryOutcomeOfOneRound) {
  emulator().add_model_lane({{"steps",
                              {{{"tool_calls",
                                 {fcall("view_file", {{"filepath", "a.txt"}}),
                                  fcall("remove_file", {{"filepath", "a.txt"}}),
                                  fcall("no_such", Json::object()),
                                  fcall("view_file", {{"bad", 1}}),
                                  {{"name", "view_file"}, {"arguments_text", "{"}},
                                  {{"name", "view_file"}, {"arguments_raw", 5}},
                                  fcall("final_response", {{"files", Json::array()}}),
                                  {{"name", 5}, {"arguments", Json::object()}},
                                  {{"name", "remove_file"}, {"arguments_text", "[1"}}}}},
                               {{"text", "done"}}}}});
  velkor::testing::LogCapture logs;
  // no_such is enabled here although no such tool is registered, so it passes the enabled check
  // and fails at the lookup. remove_file is a real tool left out of the list, so it is refused as
  // disabled.
  auto result = call({"view_file", "no_such"});
  EXPECT_EQ(result.replies, std::vector<Json>{"done"});
  // Each of the two replies is billed 100 input tokens, 20 output tokens and 0.001, and the result
  // holds their sum.
  EXPECT_EQ(result.usage.dump(), R"({"input_tokens":200,"output_tokens":40,"cost":0.002})");
  auto sent = call_params();
  // Stops the test here when the second request is missing, since the lines below index it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["previous_response_id"], "resp_emu_1");
  Json outputs = Json::array();
  for (const auto& item : sent[1]["input"]) {
    EXPECT_EQ(item["type"], "function_call_output");
    outputs.push_back(item["output"]);
  }
  const std::string list = "['view_file', 'no_such']";
  std::string viewed = velkor::testing::viewed("a.txt");
  // Makes sure that the expected text really holds the file's content, so that two equal error
  // texts could not pass as a successful view.
  EXPECT_NE(viewed.find("alpha"), std::string::npos);
  // The last row shows the order of the checks: remove_file is disabled, yet its broken arguments
  // "[1" give a decoding error, so arguments are decoded before the enabled check. final_response
  // is refused as disabled because this call has no schema. The numeric name 5 is treated as the
  // text '5'.
  const Json expected = {
      viewed,
      "ERROR: Tool 'remove_file' is disabled. Available tools: " + list,
      "ERROR - no tool for no_such",
      "ERROR executing view_file: view_file() got an unexpected keyword argument 'bad'",
      "ERROR decoding arguments for view_file: Expecting property name enclosed in double quotes: "
      "line 1 column 2 (char 1)",
      "ERROR decoding arguments for view_file: the JSON object must be str, bytes or bytearray, "
      "not int",
      "ERROR: Tool 'final_response' is disabled. Available tools: " + list,
      "ERROR: Tool '5' is disabled. Available tools: " + list,
      "ERROR decoding arguments for remove_file: Expecting ',' delimiter: line 1 column 3 (char 2)",
  };
  EXPECT_EQ(outputs, expected);
  EXPECT_EQ(sent[1]["input"][0]["call_id"], "call_emu_1_1");
  // Index 8 is the ninth call, so its id ends in 9: outputs stay paired with the calls they
  // answer.
  EXPECT_EQ(sent[1]["input"][8]["call_id"], "call_emu_1_9");
  // The log is compared as a whole, so an extra, missing or reordered line fails. The calls
  // refused as disabled give warnings and the other failures give errors.
  EXPECT_EQ(velkor::testing::without_tool_lines(logs.text()),
            "[WARNING] LLM attempted to call disabled tool: 'remove_file'. Enabled tools: " + list +
                "\n[ERROR] No tool registered for 'no_such'\n"
                "[ERROR] Error invoking tool 'view_file': view_file() got an unexpected keyword "
                "argument 'bad'\n"
                "[ERROR] Error decoding JSON arguments for view_file: Expecting property name "
                "enclosed in double quotes: line 1 column 2 (char 1)\n"
                "[ERROR] Error decoding JSON arguments for view_file: the JSON object must be str, "
                "bytes or bytearray, not int\n"
                "[WARNING] LLM attempted to call disabled tool: 'final_response'. Enabled tools: " +
                list +
                "\n[WARNING] LLM attempted to call disabled tool: '5'. Enabled tools: " + list +
                "\n[ERROR] Error decoding JSON arguments for remove_file: Expecting ',' delimiter: "
                "line 1 column 3 (char 2)\n");
  // remove_file was asked for twice, once with valid arguments, and must not have run either time.
  EXPECT_TRUE(std::filesystem::exists(project.root() / "a.txt"));
  expect_clean_shapes();
}

TEST_F(OpenAILoop, GoldenSecondRequestAndOfferedTools) {
  emulator().add_model_lane({{"steps",
                              {{{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}}},
                               {{"structured", {{"files", {"a.txt"}}}}}}}});
  call({"save_file", "view_file", "unknown"}, &velkor::reply_schemas::Selections);
  auto sent = call_params();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : sent[0]["tools"]) offered.push_back(t["name"]);
  // The offered order differs from the requested one: final_response comes first because a schema
  // is given, view_file precedes save_file, and the unknown name is dropped.
  EXPECT_EQ(offered, (std::vector<std::string>{"final_response", "view_file", "save_file"}));
  EXPECT_EQ(sent[0]["tool_choice"], "auto");
  // The raw text is compared, not parsed JSON, so member order and spacing count too.
  std::string plain = proxy_requests()[1]["plaintext"];
  std::string viewed = velkor::testing::viewed("a.txt");
  // The second request's input is just the tool output. The prompt is not sent again;
  // previous_response_id links back to the first reply.
  std::string tail =
      R"(,"tool_choice":"auto","input":[{"type":"function_call_output","call_id":"call_emu_1_1","output":)" +
      velkor::platform::text::dumps_compact(Json(viewed)) +
      R"(}],"previous_response_id":"resp_emu_1"}})";
  EXPECT_TRUE(plain.ends_with(tail)) << plain;
  EXPECT_TRUE(plain.starts_with(
      R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"tools":[)"))
      << plain;
}

TEST_F(OpenAILoop, FinalRepliesAndReminders) {
  struct Case {
    std::string name;
    Json steps;
    const velkor::platform::schema::RecordType* schema;
    std::vector<std::string> tools;
    std::vector<Json> replies;
    std::vector<Json> second_inputs;  // the input of each later request
    bool saved;                       // whether b.txt exists afterwards
  };
  // The follow-up input expected when a reply has no usable answer: a single user message with the
  // reminder text.
  const Json reminder = Json::array({{{"role", "user"}, {"content", std::string(mc::REMINDER)}}});
  const Json files = {{"files", {"a.txt"}}};
  // An empty list of later inputs means that one request was enough, as in the first two rows,
  // where a valid final response ends the loop. In the second row the save asked for after it must
  // not run. In the third row an invalid final response gets a tool output, while an empty reply
  // and plain text each get the reminder. Without a schema plain text is the answer, but an empty
  // reply still gets the reminder.
  const Case cases[] = {
      {"view then final",
       velkor::testing::view_then_final(files),
       &velkor::reply_schemas::Selections,
       {"view_file"},
       {files},
       {},
       false},
      {"final then save",
       velkor::testing::final_then_save(files),
       &velkor::reply_schemas::Selections,
       {"save_file"},
       {files},
       {},
       false},
      {"invalid final, then nothing, then text, then valid",
       {{{"tool_calls", {fcall("final_response", {{"files", 5}})}}},
        {{"nothing", true}},
        {{"text", "plain"}},
        {{"structured", files}}},
       &velkor::reply_schemas::Selections,
       {},
       {files},
       {Json(), reminder, reminder},
       false},
      {"no schema: nothing gets the reminder, text ends",
       {{{"nothing", true}}, {{"text", "end"}}},
       nullptr,
       {},
       {"end"},
       {reminder},
       false},
  };
  for (const auto& c : cases) {
    // Every case needs a fresh state: response ids are expected to count from 1 again, and b.txt
    // must not be left from an earlier row.
    reset();
    emulator().add_model_lane({{"steps", c.steps}});
    auto result = call(c.tools, c.schema);
    EXPECT_EQ(result.replies, c.replies) << c.name;
    auto sent = call_params();
    // The table lists just the later inputs, so the first request adds one.
    ASSERT_EQ(sent.size(), c.second_inputs.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.second_inputs.size(); ++i) {
      // A null entry stands for a tool output whose wording is not fixed here; it must still name
      // the rejected member, files.
      if (c.second_inputs[i].is_null()) {
        EXPECT_EQ(sent[i + 1]["input"][0]["type"], "function_call_output") << c.name;
        EXPECT_NE(sent[i + 1]["input"][0]["output"].get<std::string>().find("files"),
                  std::string::npos);
      } else {
        EXPECT_EQ(sent[i + 1]["input"], c.second_inputs[i]) << c.name;
      }
      // Each request names the reply just before it: request 2 points to resp_emu_1, request 3 to
      // resp_emu_2.
      EXPECT_EQ(sent[i + 1]["previous_response_id"], "resp_emu_" + std::to_string(i + 1));
    }
    EXPECT_EQ(std::filesystem::exists(project.root() / "b.txt"), c.saved) << c.name;
    expect_clean_shapes(c.name);
  }
}

TEST_F(OpenAILoop, EmptyToolListSendsNoTools) {
  emulator().add_model_lane({{"steps", {{{"text", "hello"}, {"id", nullptr}}}}});
  auto result = call({});
  EXPECT_EQ(result.replies, std::vector<Json>{"hello"});
  EXPECT_EQ(result.usage.dump(), R"({"input_tokens":100,"output_tokens":20,"cost":0.001})");
  auto sent = call_params();
  ASSERT_EQ(sent.size(), 1u);
  // With no tools both members are left out altogether, not sent as an empty list.
  EXPECT_FALSE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  // A response without id chains with the empty text.
  reset();
  // The empty reply forces a second request, which is where the missing id becomes visible.
  emulator().add_model_lane({{"steps", {{{"nothing", true}, {"id", nullptr}}, {{"text", "x"}}}}});
  call({});
  sent = call_params();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["previous_response_id"], "");
}

TEST_F(OpenAILoop, RoundLimit) {
  // This step keeps being served, so the model asks for view_file in every round and the loop has
  // to stop by itself.
  emulator().add_model_lane(
      {{"steps", {{{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}}, {"times", 0}}}}});
  velkor::testing::LogCapture logs(velkor::platform::runtime::logging::Level::WARNING);
  auto spent = std::make_shared<mc::UsageTotals>();
  EXPECT_EQ(error_of([&] { call({"view_file"}, nullptr, "Hi", spent); }),
            "the model gave no valid final answer in 100 tool calls.");
  // The limit is 100 tool calls at one call per round. The reply to request 101 asks for one more
  // and ends the loop with the error.
  EXPECT_EQ(proxy_requests().size(), 101u);
  // Adds 0.001 in a loop instead of multiplying, because the exact comparison below needs the same
  // rounding steps as the totals. The token sums are 101 * 100 = 10100 and 101 * 20 = 2020.
  double cost = 0;
  for (int i = 0; i < 101; ++i) cost += 0.001;
  EXPECT_EQ(spent->sums()["input_tokens"], 10100);
  EXPECT_EQ(spent->sums()["output_tokens"], 2020);
  EXPECT_EQ(spent->sums()["cost"].get<double>(), cost);
  EXPECT_EQ(logs.text(), "[WARNING] Reached maximum tool calls (100) without final response.\n");
}

TEST_F(OpenAILoop, FailuresOfLaterRounds) {
  // Each row spoils the third reply in a different place: billing, payload, output list, HTTP
  // status or body text. Errors are compared by their start, since the wrapped failures go on with
  // a cause that is not fixed here.
  const velkor::testing::LaterRoundFailure cases[] = {
      {{{"text", "x"}, {"billing", nullptr}}, "'velkor_billing'"},
      {{{"text", "x"}, {"billing", {{"input_tokens", 1}, {"output_tokens", 1}}}}, "'cost'"},
      {{{"text", "x"}, {"billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", "1"}}}},
       "Malformed OpenAI proxy reply: 'velkor_billing.cost' is not a number"},
      {{{"payload", nullptr}}, "Malformed OpenAI proxy reply: no payload"},
      {{{"body", {{"success", false}}}}, "Malformed OpenAI proxy reply: no payload"},
      {{{"payload",
         {{"output", {{"a", 1}}},
          {"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}}}}}},
       "Malformed OpenAI proxy reply: 'output' is not a list"},
      {{{"payload",
         {{"output", {7}},
          {"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}}}}}},
       "Malformed OpenAI proxy reply: 'output[0]' is not an object"},
      {{{"error", "boom"}, {"status", 500}}, "Failed to call OpenAI proxy: "},
      {{{"body_text", "not json"}}, "Failed to call OpenAI proxy: "},
  };
  // Two good rounds come first, so each failure happens with usage already collected.
  const Json round = velkor::testing::view_round(10, 0.25);
  for (const auto& c : cases) {
    reset();
    emulator().add_model_lane({{"steps", {round, round, c.last_step}}});
    auto spent = std::make_shared<mc::UsageTotals>();
    std::string e = error_of([&] { call({"view_file"}, nullptr, "Hi", spent); });
    EXPECT_TRUE(e.starts_with(c.error)) << c.last_step.dump() << " gave " << e;
    // Two answered rounds and the failing one make three requests, so a failed request is not sent
    // again.
    EXPECT_EQ(proxy_requests().size(), 3u);
    // The answered rounds are kept (and a third round's usage when it was readable).
    Json usage = spent->as_usage();
    // The two good rounds give 10 + 10 = 20 input tokens. The check is a lower bound because some
    // rows have readable usage in the third reply as well.
    EXPECT_GE(usage["input_tokens"].get<int>(), 20) << usage.dump();
  }
}

TEST_F(OpenAILoop, TimeOutThroughTheSeam) {
  emulator().add_model_lane({{"steps", {{{"text", "late"}, {"delay_ms", 20000}}}}});
  // The limit of 0.5 s is far below the scripted delay of 20 s, so the call can end here just by
  // timing out.
  mc::detail::set_proxy_timeout_override(0.5);
  std::string e = error_of([&] { call({}); });
  EXPECT_TRUE(e.starts_with("Failed to call OpenAI proxy: timed out after 0.5 s waiting for "))
      << e;
  // Ends the reply that is still being delayed, so it does not reach into the next test.
  velkor::testing::reset_emulator();
}

TEST_F(OpenAILoop, TwoConcurrentCallsServedByTwoLanes) {
  // Each lane is picked by a word in the prompt, so the answers do not depend on which request
  // arrives first. The delay of 50 ms helps the two calls overlap.
  for (const char* marker : {"ONE", "TWO"}) {
    emulator().add_model_lane(
        {{"match", {{"prompt_contains", marker}}},
         {"steps",
          {{{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}}, {"delay_ms", 50}},
           {{"text", std::string("answer ") + marker}}}}});
  }
  std::vector<Json> got;
  rt::run_until_complete([&]() -> rt::Async<void> {
    mc::ModelParams p;
    p.tools = std::vector<std::string>{"view_file"};
    auto one = rt::spawn(oa::call_openai_llm(LlmModel::GPT_4_1.value(), "prompt ONE", p));
    auto two = rt::spawn(oa::call_openai_llm(LlmModel::GPT_4_1.value(), "prompt TWO", p));
    // Joining in a fixed order fixes the order of got, whichever call finishes first.
    got.push_back((co_await one.join()).replies.at(0));
    got.push_back((co_await two.join()).replies.at(0));
  }());
  EXPECT_EQ(got, (std::vector<Json>{"answer ONE", "answer TWO"}));
  // Each call sends a first request and one with its tool output: 2 * 2 = 4.
  EXPECT_EQ(proxy_requests().size(), 4u);
}

TEST_F(OpenAILoop, NoTokenSendsNothing) {
  velkor::testing::set_id_token(app, std::nullopt);
  // The loop passes the wrapper's refusal on unchanged, and the check below shows that nothing was
  // sent.
  EXPECT_EQ(error_of([&] { call({"view_file"}); }),
            "User not authenticated. Cannot call OpenAI proxy.");
  EXPECT_TRUE(emulator().requests("functions.*").empty());
}

TEST_F(OpenAILoop, CancelledWhileTheRequestWaits) {
  emulator().add_model_lane({{"steps", {{{"text", "late"}, {"delay_ms", 60000}}}}});
  velkor::testing::LogCapture logs;
  bool cancelled = false;
  auto start = std::chrono::steady_clock::now();
  rt::run_until_complete([&]() -> rt::Async<void> {
    mc::ModelParams p;
    p.tools = std::vector<std::string>{"view_file"};
    auto task = rt::spawn(oa::call_openai_llm(LlmModel::GPT_4_1.value(), "Hi", p));
    // Cancel once the emulator holds the request in its delay.
    for (int i = 0; i < 500 && proxy_requests().empty(); ++i) co_await rt::sleep(0.02);
    co_await rt::sleep(0.1);
    task.cancel();
    cancelled = co_await velkor::testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A cancelled call is not a failure, so nothing may be logged as one.
  EXPECT_EQ(logs.text(), "");
  // The server sees the peer go during the delay and writes nothing.
  bool closed = false;
  // The server notices the closed connection in its own time, so the record is polled for about 5
  // s. Blocking this thread is fine because the coroutine run is already over.
  for (int i = 0; i < 500 && !closed; ++i) {
    auto recs = proxy_requests();
    // Asking for exactly one record also shows that the cancelled loop sent no further request.
    closed = recs.size() == 1 && recs[0]["client_closed_early"] == true;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << proxy_requests().dump();
}

TEST_F(OpenAILoop, CancelledDuringAShellTool) {
  auto goal = std::make_shared<velkor::env::GoalRecord>();
  goal->yolo = true;
  app.set_issue(goal);
  // The process id keeps test runs going on at the same time from finding each other's shells.
  const std::string marker = "velkor-loop-marker-" + std::to_string(::getpid());
  emulator().add_model_lane(
      {{"steps",
        {{{"tool_calls",
           {fcall("open_shell", {{"command", "sleep 30; echo " + marker}, {"reason", "test"}})}}},
         {{"text", "never"}}}}});
  // Looks through the Linux process list for a command line with the marker. It finds the shell,
  // whose command text holds the marker; the sleep it starts does not carry it.
  auto running = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = velkor::testing::TempProject::read(entry.path() / "cmdline");
      if (cmdline.find(marker) != std::string::npos && cmdline.find("sh") != std::string::npos)
        return true;
    }
    return false;
  };
  bool cancelled = false;
  bool started = false;
  auto start = std::chrono::steady_clock::now();
  rt::run_until_complete([&]() -> rt::Async<void> {
    mc::ModelParams p;
    p.tools = std::vector<std::string>{"open_shell"};
    auto task = rt::spawn(oa::call_openai_llm(LlmModel::GPT_4_1.value(), "Hi", p));
    // Cancelling before the shell exists would not test its clean-up, so this waits for it to
    // appear, but gives up after 500 tries.
    for (int i = 0; i < 500 && !started; ++i) {
      co_await rt::sleep(0.02);
      started = running();
    }
    // Cancels even when the shell was not seen, so that the task ends and the started check below
    // reports the problem.
    task.cancel();
    cancelled = co_await velkor::testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(started);
  EXPECT_TRUE(cancelled);
  // The command sleeps for 30 s, so ending within 15 s shows that the cancel did not wait for it
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The shell itself has to be gone, not just the task that was waiting for it.
  EXPECT_FALSE(running());
  // The second step was not asked for: no tool output is sent to the model after a cancel.
  EXPECT_EQ(proxy_requests().size(), 1u);
}
