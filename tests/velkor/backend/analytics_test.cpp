// Usage events over real HTTP against the backend emulator, and with the backend unreachable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"

namespace an = velkor::analytics;
namespace rt = velkor::platform::runtime;
using Json = nlohmann::ordered_json;
using velkor::testing::emulator_requests;

namespace {
// Runs the loop for the started events.
void drain(double seconds = 0.3) {
  // The sleep has no meaning of its own: it keeps the loop turning so that sends already started
  // can make progress, since the loop runs only inside run_until_complete.
  rt::run_until_complete(rt::sleep(seconds));
}

// Runs the loop until the emulator holds `count` analytics records (at most 10 s).
nlohmann::ordered_json analytics_records(std::size_t count) {
  nlohmann::ordered_json recs;
  // Polls before it sleeps, so records that are already there cost no delay. The limit is 500
  // rounds of 0.02 s. On timeout the short list is returned without an error, so the caller has to
  // check the size.
  for (int i = 0; i < 500; ++i) {
    recs = emulator_requests("functions.analytics");
    if (recs.size() >= count) break;
    drain(0.02);
  }
  return recs;
}
}  // namespace

TEST(Analytics, SanitiseCommand) {
  // A hyphen becomes an underscore, while slashes are dropped wherever they stand: "a/b-c9" gives
  // "ab_c9". Capitals are dropped, not lowered, so "/Goal" gives "oal". Non-ASCII bytes, spaces
  // and punctuation vanish too, which can leave an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/add-funds", "add_funds"}, {"/payment-details", "payment_details"},
      {"//init", "init"},          {"/Goal", "oal"},
      {"/\xc3\xa9 !", ""},         {"a/b-c9", "ab_c9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(an::sanitise_command(in), out) << in;
}

TEST(Analytics, PayloadsOfTheReportingFunctions) {
  velkor::testing::use_emulator();
  // The loop below expects exactly i + 1 records after case i, so the emulator must start with
  // none.
  velkor::testing::reset_emulator();
  velkor::testing::FakeApp app;
  velkor::testing::set_id_token(app, "tok");
  velkor::testing::ScopedApp scoped(app);
  velkor::testing::LogCapture logs;
  const std::string mid = velkor::env::GA_MEASUREMENT_ID();
  // Builds the exact JSON text expected on the wire. The ordered type keeps insertion order, so
  // the order of these assignments is part of the check, with user_id last. A null user leaves the
  // key out altogether instead of writing null.
  auto payload = [&](const std::string& name, const Json& params, const char* user) {
    Json p = Json::object();
    p["measurement_id"] = mid;
    p["client_id"] = "velkor_console";
    p["events"] = Json::array({{{"name", name}, {"params", params}}});
    if (user) p["user_id"] = user;
    return p.dump();
  };
  const Json none = Json::object();
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  // Texts are compared, so number types matter: 10.0 must arrive as "10.0" and 5 as "5".
  const std::vector<Case> cases = {
      {[] { an::track_command("/add-funds", "u1"); }, payload("vc_cmd_add_funds", none, "u1")},
      {[] { an::track_command("/init", std::nullopt); }, payload("vc_cmd_init", none, nullptr)},
      {[] { an::track_startup(); }, payload("vc_startup", none, nullptr)},
      {[] { an::track_login_success("u1"); }, payload("vc_login_success", none, "u1")},
      {[] { an::track_login_failure("Unable to refresh token"); },
       payload("vc_login_fail", {{"reason", "Unable to refresh token"}}, nullptr)},
      {[] { an::track_add_funds_success("u1", 10.0); },
       payload("vc_add_funds_success", {{"amount", 10.0}}, "u1")},
      {[] { an::track_add_funds_failure("u1", 5, "r"); },
       payload("vc_add_funds_fail", {{"amount", 5}, {"reason", "r"}}, "u1")},
      {[] { an::track_payment_details_success("u1"); },
       payload("vc_payment_details_success", none, "u1")},
      {[] { an::track_payment_details_failure("u1", "r"); },
       payload("vc_payment_details_fail", {{"reason", "r"}}, "u1")},
      {[] { an::track_feedback_success("u1"); }, payload("vc_feedback_success", none, "u1")},
      {[] { an::track_feedback_failure("r"); },
       payload("vc_feedback_fail", {{"reason", "r"}}, nullptr)},
      {[] { an::track_redeem_success("u1", "CODE-123456"); },
       payload("vc_redeem_success", {{"credit_code", "CODE-123456"}}, "u1")},
      {[] { an::track_redeem_failure("u1", "CODE-123456", "used"); },
       payload("vc_redeem_fail", {{"credit_code", "CODE-123456"}, {"reason", "used"}}, "u1")},
      {[] { an::track_init_success("u1"); }, payload("vc_init_success", none, "u1")},
      {[] { an::track_init_failure("u1", "r"); }, payload("vc_init_fail", {{"reason", "r"}}, "u1")},
      {[] { an::track_goal_success("u1"); }, payload("vc_goal_success", none, "u1")},
      {[] { an::track_goal_failure("u1", "r"); }, payload("vc_goal_fail", {{"reason", "r"}}, "u1")},
      {[] { an::track_low_balance("u1"); }, payload("vc_low_balance", none, "u1")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The call is made from a coroutine so that the loop is running when the event starts. The
    // case comes in as a parameter, not a capture, so the coroutine does not depend on the
    // lifetime of the lambda object.
    rt::run_until_complete([](const Case& c) -> rt::Async<void> {
      c.call();
      co_return;
    }(cases[i]));
    const auto recs = analytics_records(i + 1);
    // Stops the test before back() could be used on an empty list. Waiting for each record before
    // the next call also ties the last record to case i.
    ASSERT_EQ(recs.size(), i + 1);
    const auto& rec = recs.back();
    EXPECT_EQ(rec.at("target"), "/functions/" + velkor::env::API_VERSION() + "_analytics");
    EXPECT_EQ(rec.at("reply_status"), 200);
    EXPECT_TRUE(rec.at("sealed").get<bool>());
    // The app holds the id token "tok", yet the analytics request must not carry it.
    EXPECT_FALSE(rec.at("has_authorization").get<bool>());
    EXPECT_EQ(rec.at("plaintext"), cases[i].expected);
  }
  // The payload holds the full credit code, but the log may show only its last four characters:
  // "CODE-123456" appears as "***3456".
  EXPECT_EQ(logs.text().find("CODE-123456"), std::string::npos);
  EXPECT_NE(logs.text().find("***3456"), std::string::npos);
}

TEST(Analytics, UnreachableBackendReturnsAtOnceAndWarnsOncePerEvent) {
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped(app);
  ::setenv("VELKOR_FUNCTIONS_BASE_URL", "http://127.0.0.1:1/functions", 1);
  // Makes the configuration take up the URL just set in the environment; it must come before the
  // first event.
  velkor::firebase_config::detail::reload();
  velkor::testing::LogCapture logs;
  double elapsed = 0;
  // The clock is read inside the coroutine with no suspension between the readings, so only the
  // five calls are timed, not the sends that run later.
  rt::run_until_complete([](double& out) -> rt::Async<void> {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) an::track_startup();
    out = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return;
  }(elapsed));
  // The warnings come from the sends, which need loop time to fail, so the log is read only after
  // this.
  drain(0.5);
  EXPECT_LT(elapsed, 0.5);  // ten times what a busy machine needs; a wait on the network is longer
  const std::string text = logs.text();
  std::size_t warnings = 0;
  // Counts every occurrence by restarting the search one character past the last hit.
  for (auto at = text.find("[WARNING] Failed to send analytics event 'vc_startup': ");
       at != std::string::npos;
       at = text.find("[WARNING] Failed to send analytics event 'vc_startup': ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 5u);
  ::unsetenv("VELKOR_FUNCTIONS_BASE_URL");
  // Reloads after the variable is removed, so that later tests in this process do not keep the
  // unreachable address.
  velkor::firebase_config::detail::reload();
}
