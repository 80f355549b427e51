// The emulator's scripted model proxies over real HTTP: lanes, matching, rendering, the request
// shape check and the conversation state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/net/http.hpp"
#include "platform/text/text.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "velkor/core/settings_contract.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::settings_contract;
using velkor::testing::emulator;
using Json = velkor::testing::EmulatorJson;

namespace {

// Scripts the emulator with lanes, which are lists of steps, posts sealed requests to its proxies
// and compares the rendered replies and the record kept of a call. Fixture tests share one
// emulator and reset it first, so lane and reply ids count from 1 and can be written out in full.
// The builders add members in a set order, because the emulator refuses some requests as out of
// order. Steps are handed out in turn, so the order of calls within a test matters. The last test
// runs the emulator as a process of its own, with a seed file.
const char* REMINDER =
    "Remember to call the `final_response` tool and return its output to complete your task.";

// Sends one request and blocks until the response is there. With raise_for_status off, a 400 or
// 500 comes back as an ordinary response, which the tests need in order to compare its body.
net::Response call(const std::string& method, const std::string& url, net::Body body = {},
                   net::Headers headers = {}) {
  net::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.raise_for_status = false;
  r.timeout = 20;
  // The request is a parameter of the coroutine and not a capture, so it lives in the coroutine's
  // frame and does not depend on the temporary lambda.
  return rt::run_until_complete([](net::Request req) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(req));
  }(std::move(r)));
}

class ModelProxies : public ::testing::Test {
 protected:
  // Each test starts with its own user. A test that resets again in its body has to add the user
  // again too, since proxy sends that user's token.
  void SetUp() override {
    velkor::testing::reset_emulator();
    user_ = emulator().add_user({{"email", "m@b.test"}, {"id_token_expires_in", 1e6}});
  }

  // One sealed request to a proxy, with the payload's compact form as the plaintext.
  net::Response proxy(const std::string& id, const Json& payload) {
    // The headers carry the proxy's key, the flag that the body is sealed, and the token of the
    // user whose balance is charged. The token is read from user_ at each call, so a test changes
    // the caller by assigning user_.
    net::Headers h = {{sc::setting(sc::AUTH_HEADER_NAME), sc::setting(sc::ENCRYPTED_AUTH_KEY)},
                      {sc::setting(sc::ENCRYPTION_HEADER_NAME), "true"},
                      {"Authorization", "Bearer " + user_["id_token"].get<std::string>()}};
    std::string plain = velkor::platform::text::dumps_compact(payload);
    return call(
        "POST", emulator().base_url() + "/functions/" + sc::setting(sc::API_VERSION) + "_" + id,
        net::Body::of_raw(velkor::testing::seal_for(plain, emulator().public_key_b64())), h);
  }
  // A wrong status is recorded as a failure but does not stop the test: the body is parsed all the
  // same, and an object without a payload member gives null.
  Json payload_of(const std::string& id, const Json& payload) {
    auto r = proxy(id, payload);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["payload"];
  }
  // Reads the newest matching entry of the emulator's request log, so it must follow a call to a
  // proxy; without one there is no last element to take.
  Json last_model() { return emulator().requests("functions.*").back()["model"]; }

  Json user_;
};

// The extras go in before input, giving for example model, temperature, tools, tool_choice, input.
// An extra named model or temperature replaces the value where it stands.
Json openai_first(const std::string& prompt, const Json& extra = Json::object()) {
  Json params = {{"model", "gpt-4.1"}, {"temperature", 0.1}};
  for (const auto& [k, v] : extra.items()) params[k] = v;
  params["input"] = Json::array({{{"role", "user"}, {"content", prompt}}});
  return {{"call_type", "create"}, {"call_params", params}};
}

// Builds a follow-up that names an earlier reply instead of repeating the prompt. The id comes
// after input; an empty prev passes the shape check when the input is the reminder.
Json openai_chained(const std::string& prev, const Json& input) {
  return {{"call_type", "create"},
          {"call_params",
           {{"model", "gpt-4.1"},
            {"temperature", 0.1},
            {"input", input},
            {"previous_response_id", prev}}}};
}

// messages comes after the extras, at the end of the parameters. The model stays the same whatever
// the family, so a lane that asks for a family and one that asks for this model can both fit one
// request.
Json generic_request(const Json& messages, const Json& extra = Json::object(),
                     const std::string& family = "ANTHROPIC") {
  Json params = {{"model", "claude-3-5-haiku-20241022"}, {"temperature", 0.1}};
  for (const auto& [k, v] : extra.items()) params[k] = v;
  params["messages"] = messages;
  return {{"llm_family", family}, {"call_type", "create"}, {"call_params", params}};
}

// Members not in use are present as null rather than left out. The shape check holds user parts to
// this: one with thought set to true is refused with "must be null".
Json user_part(const std::string& text) {
  Json p = Json::object();
  for (const char* k :
       {"video_metadata", "thought", "inline_data", "file_data", "thought_signature",
        "code_execution_result", "executable_code", "function_call", "function_response"})
    p[k] = nullptr;
  p["text"] = text;
  return p;
}

// Starts from a text part to keep the null members and their order, as assigning to a member that
// exists does not move it. text goes back to null because the part carries a function response
// instead.
Json tool_part(const std::string& name, const Json& response) {
  Json p = user_part("");
  p["function_response"] = {{"id", nullptr}, {"name", name}, {"response", response}};
  p["text"] = nullptr;
  return p;
}

Json gemini_loop(const Json& contents, bool tools = true) {
  Json config = {{"temperature", 0.15}};
  if (tools) {
    config["tools"] =
        Json::array({{{"function_declarations",
                       Json::array({{{"name", "view_file"},
                                     {"description", "Read a file"},
                                     {"parameters",
                                      {{"type", "object"},
                                       {"properties", {{"filepath", {{"type", "string"}}}}},
                                       {"required", {"filepath"}}}}}})}}});
  }
  config["automatic_function_calling"] = {{"disable", true}, {"maximum_remote_calls", 10}};
  config["thinking_config"] = {{"thinking_budget", -1}};
  return {{"model", "gemini-2.5-flash"}, {"contents", contents}, {"config", config}};
}

}  // namespace

// Posts lanes with one fault each and checks that the error gives the path to it, down to the
// index of the step or tool call. Indexes start at 0, so a fault in the second step is reported at
// steps[1].
TEST_F(ModelProxies, LaneFormatErrorsNameTheMemberAndStep) {
  struct Case {
    Json lane;
    std::string error;
  };
  // In these brace literals a list of pairs that each begin with a text becomes an object, and
  // another list becomes an array. So {{{"text", "a"}}} as the value of steps is a list holding
  // one step, and that step is an object with the member text.
  const Case cases[] = {
      {{{"steps", Json::array()}}, "model script: steps: must not be empty"},
      {{{"steps", {{{"text", "a"}}}}, {"colour", 1}},
       "model script: lane: unknown member 'colour'"},
      {{{"steps", {{{"text", "a"}}, {{"txt", "b"}}}}},
       "model script: steps[1]: unknown member 'txt'"},
      {{{"steps", {{{"times", 2}}}}}, "model script: steps[0]: needs one content member"},
      {{{"steps", {{{"text", "a"}, {"refusal", "no"}}}}},
       "model script: steps[0]: has more than one content member"},
      {{{"steps", {{{"text", 5}}}}}, "model script: steps[0].text: must be a text"},
      {{{"steps", {{{"tool_calls", {{{"name", "x"}, {"arguments", "{}"}}}}}}}},
       "model script: steps[0].tool_calls[0].arguments: must be an object"},
      {{{"steps", {{{"tool_calls", {{{"arguments", Json::object()}}}}}}}},
       "model script: steps[0].tool_calls[0]: needs a name"},
      {{{"proxy", "other_proxy"}, {"steps", {{{"text", "a"}}}}},
       "model script: proxy: must be openai_proxy, generic_proxy or gemini_proxy"},
      {{{"match", {{"kind", "chat"}}}, {"steps", {{{"text", "a"}}}}},
       "model script: match.kind: must be text, tools or structured"},
      {{{"then", "loop"}, {"steps", {{{"text", "a"}}}}},
       "model script: then: must be exhausted or repeat_last"},
      {{{"steps", {{{"text", "a"}, {"status", 500}}}}},
       "model script: steps[0].status: comes only with body, body_text or error"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", emulator().base_url() + "/__emulator/model-scripts",
                  net::Body::of_json(c.lane));
    EXPECT_EQ(r.status, 400) << c.lane.dump();
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.lane.dump();
  }
  // A refused lane leaves nothing behind, not even a used-up number: after all these failures the
  // first good lane is still lane-1.
  EXPECT_TRUE(emulator().model_lanes().empty());
  auto ok = call("POST", emulator().base_url() + "/__emulator/model-scripts",
                 net::Body::of_json({{"steps", {{{"text", "a"}}}}}));
  EXPECT_EQ(Json::parse(ok.body)["id"], "lane-1");
  auto listed = Json::parse(call("GET", emulator().base_url() + "/__emulator/model-scripts").body);
  ASSERT_EQ(listed["lanes"].size(), 1u);
  EXPECT_EQ(listed["lanes"][0]["position"], 0);
  EXPECT_EQ(listed["lanes"][0]["served"], 0);
  call("DELETE", emulator().base_url() + "/__emulator/model-scripts");
  EXPECT_TRUE(emulator().model_lanes().empty());
}

// Each answered call's billed cost is taken off the caller's balance; a step without billing,
// a failing step and an account without a billing document leave every balance as it was.
TEST_F(ModelProxies, AnsweredCallsLowerTheBalance) {
  emulator().put_document("billing/" + user_["uid"].get<std::string>(),
                          {{"fields", {{"balance", {{"doubleValue", 10.0}}}}}});
  // The lane's billing is the default for its steps. The second step brings its own cost, the
  // third switches billing off with null and the fourth fails, so the amounts taken are 0.25, 1.5,
  // nothing, nothing and 0.25.
  emulator().add_model_lane(
      {{"proxy", "generic_proxy"},
       {"billing", {{"input_tokens", 10}, {"output_tokens", 2}, {"cost", 0.25}}},
       {"steps",
        {{{"text", "one"}},
         {{"text", "two"}, {"billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1.5}}}},
         {{"text", "free"}, {"billing", nullptr}},
         {{"error", "boom"}, {"status", 500}},
         {{"text", "three"}}}}});
  const Json hi = generic_request(Json::array({{{"role", "user"}, {"content", "Hi"}}}));
  auto balance = [&] {
    return emulator()
        .get_document("billing/" + user_["uid"].get<std::string>())
        .value()["fields"]["balance"]["doubleValue"]
        .get<double>();
  };
  struct Row {
    int status;
    double balance;
  };
  // One row per step, in the order of the lane: 10 - 0.25 = 9.75, then 9.75 - 1.5 = 8.25, which
  // the free and the failing step leave alone, then 8.25 - 0.25 = 8.
  for (const auto& row :
       {Row{200, 9.75}, Row{200, 8.25}, Row{200, 8.25}, Row{500, 8.25}, Row{200, 8.0}}) {
    EXPECT_EQ(proxy("generic_proxy", hi).status, row.status);
    EXPECT_DOUBLE_EQ(balance(), row.balance);
  }
  // The record holds the amount taken for this one call, not the 2.0 taken in all.
  EXPECT_EQ(last_model()["charged"], 0.25);
  // Without a billing document there is no balance to lower, and none is made.
  const Json other = emulator().add_user({{"email", "nobill@b.test"}});
  user_ = other;
  // The five rows used up the five steps of the first lane, so another is needed. It names no
  // proxy and no match, and so takes a call to generic_proxy too.
  emulator().add_model_lane({{"steps", {{{"text", "x"}}}}});
  EXPECT_EQ(proxy("generic_proxy", hi).status, 200);
  EXPECT_FALSE(emulator().get_document("billing/" + other["uid"].get<std::string>()));
}

TEST_F(ModelProxies, OpenAIRenderingAndContinuationByResponseId) {
  emulator().add_model_lane(
      {{"proxy", "openai_proxy"},
       {"match", {{"kind", "tools"}, {"prompt_contains", "MARKER-1"}}},
       {"steps",
        {{{"thought", "hmm"},
          {"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "a.txt"}}}}}}},
         {{"text", "done"},
          {"billing", {{"input_tokens", 1}, {"output_tokens", 2}, {"cost", 0.5}}}}}}});
  Json tools = Json::array({{{"type", "function"},
                             {"name", "view_file"},
                             {"description", "Read"},
                             {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                             {"strict", true}}});
  Json first = openai_first("go MARKER-1", {{"tools", tools}, {"tool_choice", "auto"}});
  // A first request carries tools; kind tools.
  Json p = payload_of("openai_proxy", first);
  // Comparing dumps checks the order of members as well as their values; parsing the expected text
  // and dumping it again drops its line breaks. In the ids the first number is that of the reply
  // and the second that of the call within it, so call_emu_1_1 is the first call of the first
  // reply. The step has no billing, so the default of 100 and 20 tokens at cost 0.001 appears.
  EXPECT_EQ(p.dump(), Json::parse(R"({"id":"resp_emu_1","object":"response","model":"gpt-4.1",
      "status":"completed","output":[
      {"type":"reasoning","id":"rs_emu_1","summary":[{"type":"summary_text","text":"hmm"}]},
      {"type":"function_call","id":"fc_emu_1_1","call_id":"call_emu_1_1","name":"view_file",
       "arguments":"{\"filepath\":\"a.txt\"}","status":"completed"}],
      "velkor_billing":{"input_tokens":100,"output_tokens":20,"cost":0.001}})")
                          .dump());
  auto m = last_model();
  EXPECT_EQ(m["lane"], "lane-1");
  EXPECT_EQ(m["step"], 0);
  EXPECT_EQ(m["kind"], "tools");
  EXPECT_EQ(m["response_id"], "resp_emu_1");
  EXPECT_TRUE(m["shape_errors"].empty());

  // The chained request has no prompt, yet continues the lane by its response id.
  Json outputs = Json::array(
      {{{"type", "function_call_output"}, {"call_id", "call_emu_1_1"}, {"output", "text"}}});
  Json chained = openai_chained("resp_emu_1", outputs);
  chained["call_params"]["tools"] = tools;
  // Members in the client's order: tools before input.
  Json ordered = {{"call_type", "create"},
                  {"call_params",
                   {{"model", "gpt-4.1"},
                    {"temperature", 0.1},
                    {"tools", tools},
                    {"tool_choice", "auto"},
                    {"input", outputs},
                    {"previous_response_id", "resp_emu_1"}}}};
  p = payload_of("openai_proxy", ordered);
  EXPECT_EQ(p["output"][0]["content"][0]["text"], "done");
  EXPECT_EQ(p["velkor_billing"]["cost"], 0.5);
  // The lane is exhausted: its continuation says so.
  auto again = proxy("openai_proxy", ordered);
  // A continuation stays with its lane even when both steps are used up, so the error names the
  // lane. The new request below gets the general message instead.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Json::parse(again.body)["payload"], "Model script lane lane-1 is exhausted");
  // Nothing else fits a new request.
  auto none = proxy("openai_proxy", first);
  // The request still meets the lane's conditions, but a new request passes over a lane that is
  // used up, and the record then shows a null lane.
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(Json::parse(none.body)["payload"], "No scripted model reply for this request");
  EXPECT_TRUE(last_model()["lane"].is_null());
  auto lanes = emulator().model_lanes();
  // Only steps handed out are counted: four calls were made and two of them got a step.
  EXPECT_EQ(lanes[0]["served"], 2);
  EXPECT_EQ(lanes[0]["exhausted"], true);
}

TEST_F(ModelProxies, OpenAIStepsRenderEachForm) {
  struct Case {
    Json step;
    Json request;
    std::string expected_output;  // the payload's output, compact
    Json extra;                   // members beside output, checked one by one
  };
  Json parse = {{"call_type", "parse"},
                {"call_params",
                 {{"model", "gpt-5-mini"},
                  {"reasoning", {{"effort", "low"}}},
                  {"text_format", "Selections"},
                  {"input", Json::array({{{"role", "user"}, {"content", "Hi"}}})}}}};
  // A structured step shows up twice, as JSON text in the message and as an object in
  // output_parsed; a refusal also appears in both places. The last case scripts a broken reply:
  // arguments_text goes out as written, the name may be a number, and a null id removes the
  // member, which is call_id in the tool call and id in the payload.
  const Case cases[] = {
      {{{"text", "hello"}},
       openai_first("Hi"),
       R"([{"type":"message","id":"msg_emu_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hello","annotations":[]}]}])",
       Json::object()},
      {{{"structured", {{"a", 1}}}},
       parse,
       R"([{"type":"message","id":"msg_emu_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"{\"a\":1}","annotations":[]}]}])",
       {{"output_parsed", {{"a", 1}}}}},
      {{{"refusal", "no"}},
       parse,
       R"([{"type":"message","id":"msg_emu_1","role":"assistant","status":"completed","content":[{"type":"refusal","refusal":"no"}]}])",
       {{"refusal", "no"}}},
      {{{"nothing", true}, {"billing", nullptr}}, openai_first("Hi"), "[]", Json::object()},
      {{{"tool_calls", {{{"name", 5}, {"arguments_text", "{bad"}, {"id", nullptr}}}},
        {"id", nullptr}},
       openai_first("Hi"),
       R"([{"type":"function_call","id":"fc_emu_1_1","name":5,"arguments":"{bad","status":"completed"}])",
       Json::object()},
  };
  for (const auto& c : cases) {
    // The reset restarts the counters, so each case can expect ids such as msg_emu_1, and it drops
    // the lane of the case before. The user is made again afterwards.
    velkor::testing::reset_emulator();
    user_ = emulator().add_user({{"email", "m@b.test"}, {"id_token_expires_in", 1e6}});
    emulator().add_model_lane({{"steps", Json::array({c.step})}});
    Json p = payload_of("openai_proxy", c.request);
    EXPECT_EQ(p["output"].dump(), Json::parse(c.expected_output).dump()) << c.step.dump();
    for (const auto& [k, v] : c.extra.items()) EXPECT_EQ(p[k], v) << k;
    // Here the presence of billing or id in a step means it is switched off, because this table
    // gives both only as null. A case with a real value for either would need a different check.
    EXPECT_EQ(p.contains("velkor_billing"), !c.step.contains("billing"));
    EXPECT_EQ(p.contains("id"), !c.step.contains("id"));
  }
}

// The calls below must keep the order of the steps. An error step fills the usual envelope with
// success false, a payload step puts its value, here null, into a successful one, and body_text
// and body replace the envelope altogether.
TEST_F(ModelProxies, WholeAnswersAndDelay) {
  emulator().add_model_lane({{"steps",
                              {{{"error", "boom"}, {"status", 503}},
                               {{"payload", nullptr}},
                               {{"body_text", "not json"}, {"status", 200}},
                               {{"body", {{"success", false}}}},
                               {{"text", "late"}, {"delay_ms", 300}}}}});
  auto r = proxy("openai_proxy", openai_first("Hi"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"success":false,"payload":"boom"})");
  r = proxy("openai_proxy", openai_first("Hi"));
  EXPECT_EQ(r.body, R"({"success":true,"payload":null})");
  r = proxy("openai_proxy", openai_first("Hi"));
  EXPECT_EQ(r.body, "not json");
  r = proxy("openai_proxy", openai_first("Hi"));
  EXPECT_EQ(r.body, R"({"success":false})");
  // Only a lower bound is checked, as the time on top of the 300 ms depends on the machine. A
  // steady clock is not moved by changes of the system time.
  auto start = std::chrono::steady_clock::now();
  r = proxy("openai_proxy", openai_first("Hi"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(Json::parse(r.body)["payload"]["output"][0]["content"][0]["text"], "late");
}

TEST_F(ModelProxies, MatchingByKindFormatPromptAndRepeatLast) {
  emulator().add_model_lane({{"proxy", "generic_proxy"},
                             {"match", {{"llm_family", "XAI"}}},
                             {"steps", {{{"text", "xai"}}}}});
  emulator().add_model_lane({{"match", {{"kind", "structured"}, {"format", "Selections"}}},
                             {"steps", {{{"structured", {{"files", Json::array()}}}}}}});
  emulator().add_model_lane(
      {{"match", {{"model", "claude-3-5-haiku-20241022"}, {"prompt_contains", "MARK"}}},
       {"steps", {{{"text", "one"}}, {{"text", "two"}}}},
       {"then", "repeat_last"}});
  Json msgs = Json::array({{{"role", "user"}, {"content", "a MARK b"}}});
  // This request is for ANTHROPIC and asks for plain text, so it misses the first lane by family
  // and the second by kind, and lands on lane-3.
  EXPECT_EQ(payload_of("generic_proxy", generic_request(msgs))["choices"][0]["message"]["content"],
            "one");
  EXPECT_EQ(last_model()["lane"], "lane-3");
  // The first round takes the lane's second step. The other two get that step again, because
  // repeat_last keeps the lane from running out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        payload_of("generic_proxy", generic_request(msgs))["choices"][0]["message"]["content"],
        "two");
  }
  // The same messages and model fit lane-3 as well, so the answer "xai" shows that the lane added
  // earlier wins.
  Json xai = generic_request(msgs, Json::object(), "XAI");
  EXPECT_EQ(payload_of("generic_proxy", xai)["choices"][0]["message"]["content"], "xai");
  Json parse = {{"llm_family", "ANTHROPIC"},
                {"call_type", "parse"},
                {"call_params",
                 {{"model", "claude-3-5-haiku-20241022"},
                  {"temperature", 0.1},
                  {"response_format", "Selections"},
                  {"messages", Json::array({{{"role", "user"}, {"content", "pick"}}})}}}};
  Json p = payload_of("generic_proxy", parse);
  EXPECT_EQ(p["choices"][0]["message"]["content"], R"({"files":[]})");
  EXPECT_EQ(last_model()["kind"], "structured");
  EXPECT_EQ(last_model()["format"], "Selections");
  // Gemini: the prompt of a text call is the contents themselves.
  emulator().add_model_lane({{"proxy", "gemini_proxy"},
                             {"match", {{"kind", "text"}, {"prompt_contains", "sky"}}},
                             {"steps", {{{"text", "blue"}, {"grounded", true}}}}});
  // With an empty tools list the call still counts as kind text, which the lane asks for.
  Json g = {{"model", "gemini-2.5-flash"},
            {"contents", "why is the sky"},
            {"config",
             {{"temperature", 0.15},
              {"tools", Json::array()},
              {"thinking_config", {{"thinking_budget", -1}}}}}};
  p = payload_of("gemini_proxy", g);
  EXPECT_EQ(p.dump(),
            Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"blue"}],"role":"model"},
      "finish_reason":"STOP","index":0,"grounding_metadata":{"search_entry_point":
      {"rendered_content":"<div>emu</div>"},"web_search_queries":["emu"]}}],
      "model_version":"gemini-2.5-flash","usage_metadata":{"prompt_token_count":100,
      "candidates_token_count":20,"total_token_count":120},"sdk_http_response":{"headers":
      {"content-type":"application/json; charset=UTF-8"}},
      "velkor_billing":{"input_tokens":100,"output_tokens":20,"cost":0.001}})")
                .dump());
}

// No reply id links these calls: the client sends the whole conversation each time, and the
// emulator has to recognise its own assistant message in it.
TEST_F(ModelProxies, GenericConversationState) {
  emulator().add_model_lane({{"match", {{"prompt_contains", "LOOP"}, {"kind", "tools"}}},
                             {"steps",
                              {{{"tool_calls",
                                 {{{"name", "view_file"}, {"arguments", {{"filepath", "a"}}}},
                                  {{"name", "x"}, {"id", nullptr}}}}},
                               {{"text", "end"}}}}});
  Json tools = Json::array({{{"type", "function"},
                             {"function",
                              {{"name", "view_file"},
                               {"description", "Read"},
                               {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                               {"strict", true}}}}});
  Json extra = {{"tools", tools}, {"tool_choice", "auto"}};
  Json msgs = Json::array(
      {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "LOOP now"}}});
  Json p = payload_of("generic_proxy", generic_request(msgs, extra));
  Json message = p["choices"][0]["message"];
  // The second call was scripted with a null id and no arguments, so its rendering has neither
  // member.
  EXPECT_EQ(message.dump(),
            Json::parse(R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[
      {"id":"call_emu_1_1","type":"function","function":{"name":"view_file","arguments":"{\"filepath\":\"a\"}"}},
      {"type":"function","function":{"name":"x"}}]})")
                .dump());
  EXPECT_EQ(p["choices"][0]["finish_reason"], "tool_calls");
  // The assistant message goes back unchanged, followed by one tool message per call in the same
  // order. The call without an id is answered with a null tool_call_id.
  msgs.push_back(message);
  msgs.push_back({{"role", "tool"}, {"tool_call_id", "call_emu_1_1"}, {"content", "A"}});
  msgs.push_back({{"role", "tool"}, {"tool_call_id", nullptr}, {"content", "B"}});
  p = payload_of("generic_proxy", generic_request(msgs, extra));
  EXPECT_EQ(p["choices"][0]["message"]["content"], "end");
  EXPECT_EQ(p["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(last_model()["lane"], "lane-1");
  // A message the emulator never produced is refused.
  Json forged = msgs;
  // Index 2 is the assistant message, after the system and user ones. Changing just the arguments
  // text of one call is enough for a refusal.
  forged[2]["tool_calls"][0]["function"]["arguments"] = "{}";
  auto r = proxy("generic_proxy", generic_request(forged, extra));
  // Both steps of the lane are used up by now, yet the status is 400 and not 500: the shape check
  // comes before the choice of a lane.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["payload"],
            "Malformed generic_proxy request: call_params.messages[2]: is not an assistant "
            "message produced here");
}

TEST_F(ModelProxies, GeminiLoopStateAndCamelCase) {
  emulator().add_model_lane(
      {{"proxy", "gemini_proxy"},
       {"match", {{"kind", "tools"}, {"prompt_contains", "G-1"}}},
       {"steps",
        {{{"thought", "think"},
          {"case", "camel"},
          {"tool_calls", {{{"name", "view_file"}, {"arguments", {{"file_path", "a"}}}}}}},
         {{"text", "fin"}}}}});
  Json contents = Json::array({{{"parts", {user_part("G-1 go")}}, {"role", "user"}}});
  Json p = payload_of("gemini_proxy", gemini_loop(contents));
  Json parts = p["candidates"][0]["content"]["parts"];
  EXPECT_EQ(parts.dump(),
            Json::parse(R"([{"text":"think","thought":true,"thoughtSignature":"ZW11LXNpZw=="},
      {"functionCall":{"name":"view_file","args":{"file_path":"a"}}}])")
                .dump());
  EXPECT_TRUE(p.contains("usageMetadata"));
  EXPECT_TRUE(p.contains("sdk_http_response"));
  EXPECT_TRUE(p.contains("velkor_billing"));
  // The parts go back in camel case, just as they were received, because they are checked against
  // what the emulator produced. The tool turn must then answer the call under the same name,
  // view_file.
  contents.push_back({{"parts", parts}, {"role", "model"}});
  contents.push_back({{"parts", {tool_part("view_file", {{"output", "A"}})}}, {"role", "tool"}});
  p = payload_of("gemini_proxy", gemini_loop(contents));
  EXPECT_EQ(p["candidates"][0]["content"]["parts"][0]["text"], "fin");
  EXPECT_EQ(last_model()["step"], 1);

  struct Bad {
    Json contents;
    std::string error;
  };
  // Each copy differs from the accepted conversation in one place, so the error can be tied to
  // that change. Index 0 is the user turn, 1 the model turn and 2 the tool turn.
  Json wrong_name = contents;
  wrong_name[2]["parts"][0]["function_response"]["name"] = "save_file";
  Json forged = contents;
  forged[1]["parts"][0]["text"] = "other";
  Json user_extra = contents;
  user_extra[0]["parts"][0]["thought"] = true;
  const Bad bads[] = {
      {wrong_name, "contents[2].parts: do not answer the calls of the model turn"},
      {forged, "contents[1].parts: are not parts produced here"},
      {user_extra, "contents[0].parts[0].thought: must be null"},
  };
  for (const auto& b : bads) {
    auto r = proxy("gemini_proxy", gemini_loop(b.contents));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["payload"], "Malformed gemini_proxy request: " + b.error);
  }
  // A model turn with no parts is accepted.
  Json empty_turn = Json::array({{{"parts", {user_part("x")}}, {"role", "user"}},
                                 {{"parts", Json::array()}, {"role", "model"}},
                                 {{"parts", {user_part(REMINDER)}}, {"role", "user"}}});
  emulator().add_model_lane({{"steps", {{{"no_candidates", true}}}}});
  p = payload_of("gemini_proxy", gemini_loop(empty_turn));
  EXPECT_TRUE(p["candidates"].empty());
  EXPECT_EQ(last_model()["kind"], "tools");
}

// The one lane has no conditions and repeats its last step, so it answers any number of
// well-formed requests to each of the proxies. The status of a row therefore depends on the shape
// of its request alone.
TEST_F(ModelProxies, ShapeCheckTable) {
  emulator().add_model_lane({{"steps", {{{"text", "ok"}}}}, {"then", "repeat_last"}});
  struct Case {
    std::string proxy;
    Json payload;
    std::string error;  // "" when it passes
  };
  Json selections_parse = Json::parse(
      R"({"call_type":"parse","call_params":{"model":"gpt-5-mini","reasoning":{"effort":"low"},"text_format":"Selections","input":[{"role":"user","content":"Hi"}]}})");
  Json gemini_text = Json::parse(
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"temperature":0.15,"tools":[],"thinking_config":{"thinking_budget":-1}}})");
  Json gemini_struct = Json::parse(
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"response_mime_type":"application/json","response_schema":"Selections","temperature":0.15,"thinking_config":{"thinking_budget":-1}}})");
  Json openrouter = generic_request(
      Json::array({{{"role", "user"}, {"content", "Hi"}}}),
      {{"extra_body",
        {{"provider", {{"order", {"ExampleProvider"}}, {"allow_fallbacks", false}}}}}},
      "OPENROUTER");
  // Works on a copy and returns it. A member that exists keeps its place, while a new one goes to
  // the end of its object; that is how reasoning lands after input and is reported as out of
  // order.
  auto with = [](Json j, const std::string& ptr, const Json& v) {
    j[Json::json_pointer(ptr)] = v;
    return j;
  };
  auto without = [](Json j, const std::string& parent, const std::string& key) {
    j[Json::json_pointer(parent)].erase(key);
    return j;
  };
  // Several rows differ by one small change. A chained request with an empty id passes with the
  // reminder as its content and fails with "x". The openrouter request passes as built, fails as
  // XAI because of extra_body, and fails as xai because family names are case-sensitive.
  const Case cases[] = {
      {"openai_proxy",
       Json::parse(
           R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"input":[{"role":"user","content":"Hi"}]}})"),
       ""},
      {"openai_proxy", selections_parse, ""},
      {"openai_proxy", openai_chained("", Json::array({{{"role", "user"}, {"content", REMINDER}}})),
       ""},
      {"openai_proxy", with(openai_first("Hi"), "/call_params/temperature", 0.2),
       "call_params.temperature: must be 0.1"},
      {"openai_proxy", with(openai_first("Hi"), "/call_type", "stream"),
       "call_type: must be create or parse"},
      {"openai_proxy", with(openai_first("Hi"), "/call_params/reasoning", {{"effort", "low"}}),
       "call_params.reasoning: out of order"},
      {"openai_proxy", without(selections_parse, "/call_params", "text_format"),
       "call_params.text_format: is missing"},
      {"openai_proxy", openai_chained("", Json::array({{{"role", "user"}, {"content", "x"}}})),
       "call_params.input[0].content: must be the reminder"},
      {"openai_proxy",
       openai_chained(
           "resp_nope",
           Json::array({{{"type", "function_call_output"}, {"call_id", "c"}, {"output", "o"}}})),
       "call_params.previous_response_id: was not issued here"},
      {"openai_proxy", openai_first("Hi", {{"tool_choice", "auto"}}),
       "call_params.tool_choice: comes with tools only"},
      {"generic_proxy", generic_request(Json::array({{{"role", "user"}, {"content", "Hi"}}})), ""},
      {"generic_proxy", openrouter, ""},
      {"generic_proxy", with(openrouter, "/llm_family", "XAI"),
       "call_params.extra_body: comes with OPENROUTER only"},
      {"generic_proxy", with(openrouter, "/llm_family", "xai"),
       "llm_family: must be a model family"},
      {"generic_proxy", generic_request(Json::array({{{"role", "assistant"}, {"content", "x"}}})),
       "call_params.messages[0]: the last message must be a user or tool message"},
      {"generic_proxy",
       generic_request(Json::array({{{"role", "user"}, {"content", "Hi"}},
                                    {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "x"}}})),
       "call_params.messages[1].tool_call_id: answers no call of the assistant message"},
      {"generic_proxy", generic_request(Json::array()),
       "call_params.messages: must be a non-empty list"},
      {"gemini_proxy", gemini_text, ""},
      {"gemini_proxy", gemini_struct, ""},
      {"gemini_proxy", with(gemini_text, "/config/thinking_config", Json::object()), ""},
      {"gemini_proxy", with(gemini_text, "/config/temperature", 0.1),
       "config.temperature: must be 0.15"},
      {"gemini_proxy",
       Json::parse(
           R"({"model":"m","contents":"Hi","config":{"response_mime_type":"application/json","response_schema":"S","temperature":0.15,"system_instruction":""}})"),
       "config.system_instruction: must be a non-empty text"},
      {"gemini_proxy", with(gemini_text, "/config/tools", Json::array({1})),
       "config.tools: must be [] or [{\"google_search\": {}}]"},
      {"gemini_proxy",
       with(gemini_loop(Json::array({{{"parts", {user_part("Hi")}}, {"role", "user"}}})),
            "/config/tools/0/function_declarations/0/strict", true),
       "config.tools[0].function_declarations[0].strict: unexpected member"},
      {"gemini_proxy", with(gemini_text, "/extra", 1), "extra: unexpected member"},
  };
  for (const auto& c : cases) {
    auto r = proxy(c.proxy, c.payload);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.payload.dump() << " " << r.body;
      // A 200 alone does not prove that the shape was right, since record mode answers faulty
      // requests too; so the record is checked as well.
      EXPECT_TRUE(last_model()["shape_errors"].empty()) << last_model().dump();
    } else {
      EXPECT_EQ(r.status, 400) << c.payload.dump();
      // The whole payload is compared, so the request must report exactly this message and no
      // further one.
      EXPECT_EQ(Json::parse(r.body)["payload"], "Malformed " + c.proxy + " request: " + c.error)
          << c.payload.dump();
    }
  }
  // Record mode keeps the errors but answers.
  emulator().set_model_settings({{"shape_check", "record"}});
  auto r = proxy("openai_proxy", with(openai_first("Hi"), "/call_params/temperature", 0.2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(last_model()["shape_errors"][0], "call_params.temperature: must be 0.1");
  EXPECT_THROW(emulator().set_model_settings({{"shape_check", "maybe"}}), std::exception);
  // Reset clears lanes, state, settings and the reply counter.
  emulator().reset();
  EXPECT_TRUE(emulator().model_lanes().empty());
}

// Runs the emulator program with a good seed file and then with one that has a misspelt member.
// HOME must be set, as the seed files and the captured error text are written there.
TEST(ModelProxiesProgram, SeededLanesAndBadSeed) {
  std::string dir = std::getenv("HOME");
  std::string seed = dir + "/lanes.json";
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(seed) << R"({"model_scripts": [{"proxy": "openai_proxy",
      "steps": [{"text": "hi"}]}], "model_settings": {"shape_check": "record"}})";
  {
    velkor::testing::EmulatorProcess proc({"--seed", seed});
    auto r = call("GET", proc.base_url() + "/__emulator/model-scripts");
    auto lanes = Json::parse(r.body)["lanes"];
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(lanes[0]["id"], "lane-1");
    EXPECT_EQ(lanes[0]["proxy"], "openai_proxy");
    EXPECT_EQ(proc.stop(), 0);
  }
  std::string bad = dir + "/bad_lanes.json";
  std::ofstream(bad) << R"({"model_scripts": [{"steps": [{"txet": "hi"}]}]})";
  std::string out = dir + "/bad_lanes.err";
  std::string prog = velkor::testing::EmulatorProcess::program();
  // std::system gives back a wait status, from which WEXITSTATUS takes the exit code. The error
  // output goes to a file so that the message can be read afterwards.
  int rc = std::system((prog + " --port 0 --seed " + bad + " 2>" + out).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The message is the lane error as the HTTP route words it, with the seed file and the entry
  // model_scripts[0] put in front. Searching for it leaves room for other output around it.
  EXPECT_NE(text.find("invalid seed file " + bad +
                      ": model_scripts[0]: model script: steps[0]: "
                      "unknown member 'txet'"),
            std::string::npos)
      << text;
}
