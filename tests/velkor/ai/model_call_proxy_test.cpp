// The proxy wrapper over real HTTP against the emulator: token refusal, failures with their two
// log lines, the time-out seam and the payload read.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/ai/model_call.hpp"

namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::testing::emulator;

namespace {

// Drives the proxy call through a real request to the emulator and checks what comes back, what is
// logged and what was sent. Each test starts with a reset emulator and a newly added user whose
// token is put into the fake app. Replies are scripted before the call; failure_of then runs the
// coroutine to its end and turns an exception into text to compare. Afterwards the tests read the
// emulator's request records or the captured log.
class ProxyWrapper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velkor::testing::use_emulator(); }
  void SetUp() override {
    velkor::testing::reset_emulator();
    auto user = emulator().add_user({{"email", "w@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
  }
  // The override is held outside the fixture, so it is cleared after each test; otherwise the 0.3
  // s limit would carry over into later tests.
  void TearDown() override { mc::detail::set_proxy_timeout_override(std::nullopt); }

  // Returns an empty text when the call succeeds, so a comparison with an expected message also
  // fails if no exception was thrown.
  std::string failure_of(const mc::ProxySpec& spec, const Json& envelope) {
    try {
      rt::run_until_complete(mc::call_proxy(spec, envelope));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  velkor::testing::FakeApp app;
  // Declared after app because it refers to it: members are destroyed in reverse order, so this
  // one goes while app still exists.
  velkor::testing::ScopedApp scoped{app};
};

const mc::ProxySpec OPENAI{"openai_proxy", "OpenAI", true, 1800};
const mc::ProxySpec GEMINI{"gemini_proxy", "Gemini", false, 1800};

}  // namespace

TEST_F(ProxyWrapper, NoTokenSendsNothing) {
  // An absent token and an empty one must be refused alike, before any request leaves.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    velkor::testing::set_id_token(app, token);
    EXPECT_EQ(failure_of(OPENAI, Json::object()),
              "User not authenticated. Cannot call OpenAI proxy.");
    EXPECT_EQ(failure_of(GEMINI, Json::object()),
              "User not authenticated. Cannot call Gemini proxy.");
  }
  EXPECT_TRUE(emulator().requests("functions.*").empty());
}

TEST_F(ProxyWrapper, FailuresAreLoggedAndWrapped) {
  Json envelope = {{"call_type", "create"}, {"call_params", {{"model", "m"}}}};
  velkor::testing::script_reply("functions.openai_proxy", 500, "oops");
  velkor::testing::LogCapture logs;
  std::string e = failure_of(OPENAI, envelope);
  EXPECT_TRUE(e.starts_with("Failed to call OpenAI proxy: ")) << e;
  std::string text = logs.text();
  // The prefix "Failed to call OpenAI proxy: " has 29 characters, so substr(29) is the bare cause,
  // which the log line must repeat.
  EXPECT_NE(text.find("[ERROR] Error calling OpenAI proxy function: " + e.substr(29)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] Payload:\n{\n  \"call_type\": \"create\""), std::string::npos)
      << text;

  // The Gemini wrapper logs one line.
  velkor::testing::script_reply("functions.gemini_proxy", 500, "oops");
  // A second capture keeps the payload line of the OpenAI failure out of the text searched below.
  velkor::testing::LogCapture gemini_logs;
  e = failure_of(GEMINI, envelope);
  EXPECT_TRUE(e.starts_with("Failed to call Gemini proxy: ")) << e;
  EXPECT_EQ(gemini_logs.text().find("Payload:"), std::string::npos);
}

TEST_F(ProxyWrapper, TimeoutThroughTheSeam) {
  mc::detail::set_proxy_timeout_override(0.3);
  emulator().add_rule({{"match", {{"route", "functions.openai_proxy"}}}, {"stall", true}});
  velkor::testing::LogCapture logs;
  std::string e = failure_of(OPENAI, Json::object());
  EXPECT_TRUE(e.starts_with("Failed to call OpenAI proxy: timed out after 0.3 s waiting for "))
      << e;
}

TEST_F(ProxyWrapper, PayloadOrNone) {
  struct Case {
    Json body;
    std::optional<Json> payload;
  };
  // A refused call, a null payload and a body that is not an object all give an empty optional
  // instead of an exception.
  const Case cases[] = {
      {Json{{"success", true}, {"payload", {{"a", 1}}}}, Json{{"a", 1}}},
      {Json{{"success", false}}, std::nullopt},
      {Json{{"success", true}, {"payload", nullptr}}, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    velkor::testing::script_reply("functions.openai_proxy", 200, c.body);
    auto got = rt::run_until_complete(mc::call_proxy(OPENAI, Json::object()));
    EXPECT_EQ(got.has_value(), c.payload.has_value()) << c.body.dump();
    // A mismatch in presence was already reported above; this guard keeps an empty optional from
    // being dereferenced.
    if (got && c.payload) EXPECT_EQ(*got, *c.payload);
  }
  auto rec = emulator().requests("functions.openai_proxy").back();
  EXPECT_EQ(rec["sealed"], true);
  EXPECT_EQ(rec["plaintext"], "{}");
}

TEST_F(ProxyWrapper, CancelledWhileTheRequestWaits) {
  emulator().add_model_lane({{"steps", {{{"text", "late"}, {"delay_ms", 60000}}}}});
  Json envelope = Json::parse(
      R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"input":[{"role":"user","content":"Hi"}]}})");
  velkor::testing::LogCapture logs;
  bool cancelled = false;
  auto start = std::chrono::steady_clock::now();
  // The closure is a temporary that lives until run_until_complete returns, so its reference
  // captures stay valid while the coroutine is suspended.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(mc::call_proxy(OPENAI, envelope));
    // Gives the request time to go out; a cancel straight after the spawn could end the task
    // before it sent anything.
    co_await rt::sleep(0.3);
    task.cancel();
    cancelled = co_await velkor::testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(cancelled);
  // The reply is delayed by 60 s, so finishing within 10 s shows that the cancel did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(logs.text(), "");
  velkor::testing::reset_emulator();  // ends the delayed reply
}
