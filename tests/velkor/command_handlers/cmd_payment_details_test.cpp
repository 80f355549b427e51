// /payment-details against the emulator: the checkout page with its note and hint, the one red
// problem line for every failure, and the failure event's reason that tells them apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/command_handlers/checkout_page.hpp"
#include "velkor/command_handlers/cmd_payment_details.hpp"

namespace rt = velkor::platform::runtime;
namespace vt = velkor::testing;
using velkor::command_handlers::cmd_payment_details::cmd_payment_details;
using Json = nlohmann::ordered_json;
using vt::emulator;
using vt::emulator_requests;
using vt::line;
using vt::Pieces;

namespace {

// Runs /payment-details against the emulator and follows one call from the backend request to the
// opened browser page. On success the page's address is shown with the note and the hint, and a
// success event is recorded. On failure the user sees the same problem line whatever the cause, so
// the tests read the failure event's reason to tell the causes apart. The expected box calls are
// the same in success and failure.
const std::string LEAD_IN =
    "\nIf the Stripe page didn't automatically open, please click the link below:\n\n";
const Pieces NOTE = line(
    "\nNote: By default, the app automatically takes a payment of $10 when your balance drops "
    "below $2. To adjust or disable this feature, please use the /auto-charge command.");
const Pieces HINT = line("\nYou can also use /add-funds to add funds to your account. ");
const Pieces PROBLEM = line("\nProblem opening Stripe page, try again later.", "red");

class PaymentDetails : public vt::CheckoutCommand {
 protected:
  // Runs the command to its end, then drains the remaining tasks, so that work it left running is
  // finished before a test looks at the emulator.
  void run() {
    rt::run_until_complete(cmd_payment_details(app));
    vt::drain_tasks();
  }
};

TEST_F(PaymentDetails, OpensThePageAndShowsTheNoteAndTheHint) {
  ::setenv("CHECKOUT_BROWSER_COMPLETE", "1", 1);
  run();
  const Json state = emulator().state();
  ASSERT_EQ(state["checkouts"].size(), 1u);
  // The emulator makes up the checkout's key, so the expected address has to be built from its
  // state after the run.
  const std::string address =
      emulator().base_url() + "/__emulator/checkout/" + state["checkouts"].begin().key();
  // The first entry holds the address twice, once as blue text and once in a style that carries
  // the link target. The note and the hint follow as entries of their own.
  EXPECT_EQ(
      vt::printed(app),
      (std::vector<Pieces>{
          {{LEAD_IN, "default"}, {address, "blue"}, {address, "link " + address}}, NOTE, HINT}));
  EXPECT_EQ(app.box_calls, box_around("Opening Stripe page"));
  const auto records = emulator_requests("functions.get_payment_details");
  ASSERT_EQ(records.size(), 1u);
  // Compared as exact text, so the request carries the user id and nothing else.
  EXPECT_EQ(records[0]["plaintext"], R"({"user_id":"u1"})");
  // The whole record is this one line, so the page was opened once.
  EXPECT_EQ(browser_calls(), "1\t" + address + "\n");
  // The browser script completed the page: the card is saved on the billing document.
  EXPECT_EQ(emulator().state()["checkouts"].begin().value()["completed"], true);
  EXPECT_NE(emulator().state()["documents"].dump().find("cus_emu_u1"), std::string::npos);
  const Json events = vt::analytics_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "vc_payment_details_success");
  EXPECT_EQ(events[0]["params"], Json::object());
  EXPECT_EQ(events[0]["user_id"], "u1");
}

TEST_F(PaymentDetails, EveryFailureShowsTheProblemLineWithItsOwnReason) {
  struct Case {
    Json rule;
    Json reason;  // a text is compared whole; null: only its beginning, in `prefix`
    std::string prefix;
  };
  // Wraps a body in a rule that answers the route with status 200, so the failure has to be found
  // in the body and not in the HTTP status.
  auto reply = [](const Json& body) {
    return Json{{"match", {{"route", "functions.get_payment_details"}}},
                {"reply", {{"status", 200}, {"body", body}}}};
  };
  const std::string refused(velkor::command_handlers::checkout_page::REFUSED_ADDRESS);
  // With success false the payload is passed on as the reason unchanged, even when it is an
  // object, and a fixed text stands in when there is none. With success true, a missing payload, a
  // missing session_url and an empty one give the same reason. A javascript: address and a plain
  // http: one are refused, and a payload of 5 is reported as a malformed reply. The last three
  // cases are a 500 status, a body that is not JSON and a dropped connection.
  const std::vector<Case> cases = {
      {reply({{"success", false}, {"payload", "Card declined"}}), "Card declined", ""},
      {reply({{"success", false}}), "Failed to retrieve payment details.", ""},
      {reply({{"success", false}, {"payload", {{"error", "x"}}}}), Json{{"error", "x"}}, ""},
      {reply({{"success", true}, {"payload", Json::object()}}), "No session URL", ""},
      {reply({{"success", true}, {"payload", {{"session_url", ""}}}}), "No session URL", ""},
      {reply({{"success", true}}), "No session URL", ""},
      {reply({{"success", true}, {"payload", {{"session_url", "javascript:alert(1)"}}}}), refused,
       ""},
      {reply({{"success", true}, {"payload", {{"session_url", "http://checkout.example.test/x"}}}}),
       refused, ""},
      {reply({{"success", true}, {"payload", 5}}),
       "Unexpected reply from get_payment_details: 'payload' is not an object", ""},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 500}, {"body", {{"error", "boom"}}}}}},
       nullptr,
       ""},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 200}, {"body_text", "not json"}}}},
       nullptr,
       ""},
      {{{"match", {{"route", "functions.get_payment_details"}}}, {"drop", true}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A reset between cases removes the previous rule and events, which lets the count of one
    // event below hold each time. The user has to be signed in again after it.
    vt::reset_emulator();
    sign_in({{"balance", 3.0}});
    app.entries.clear();
    app.box_calls.clear();
    emulator().add_rule(c.rule);
    run();
    EXPECT_EQ(vt::printed(app), std::vector<Pieces>{PROBLEM}) << c.rule.dump();
    EXPECT_EQ(app.box_calls, box_around("Opening Stripe page"));
    const Json events = vt::analytics_events();
    ASSERT_EQ(events.size(), 1u) << c.rule.dump();
    EXPECT_EQ(events[0]["name"], "vc_payment_details_fail");
    const Json& reason = events[0]["params"]["reason"];
    // For a null reason the wording comes from lower layers, so the test asks for some non-empty
    // text and no more.
    if (c.reason.is_null()) {
      EXPECT_TRUE(reason.is_string() && !reason.get<std::string>().empty()) << reason.dump();
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
  // Checked after the loop, so it covers all the cases: even a reply with a refused address never
  // reached the browser.
  EXPECT_EQ(browser_calls(), "");
}

TEST_F(PaymentDetails, FailedRefreshReportsTheMissingToken) {
  // Replacing the token and then revoking the user makes the command attempt a refresh that fails.
  // The token must be issued before the revocation.
  velkor::testing::set_id_token(
      app, emulator().new_id_token("u1", 60).at("id_token").get<std::string>());
  emulator().revoke("u1");
  run();
  const auto shown = vt::printed(app);
  // The size is asserted, not just expected, because the lines below index into both entries.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0][0].second, "red");
  EXPECT_EQ(shown[0][0].first.rfind("\nToken refresh failed: ", 0), 0u) << shown[0][0].first;
  // The failed refresh prints its own line first, and the command still ends with its usual
  // problem line.
  EXPECT_EQ(shown[1], PROBLEM);
  // Without a token the request is not sent at all.
  EXPECT_TRUE(emulator_requests("functions.get_payment_details").empty());
  const Json events = vt::analytics_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["params"]["reason"], "Authentication token requested but not available.");
  // The failure event is still recorded, but without a user id.
  EXPECT_TRUE(events[0]["user_id"].is_null());
  EXPECT_EQ(app.box_calls, box_around("Opening Stripe page"));
}

}  // namespace
