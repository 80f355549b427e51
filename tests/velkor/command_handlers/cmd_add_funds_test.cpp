// /add-funds against the emulator over real HTTP: the early refusals, the saved card, the
// checkout page (with the checkout browser script), the refused addresses and the errors that
// only the dispatcher's task boundary shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/app/command_input.hpp"
#include "velkor/command_handlers/checkout_page.hpp"
#include "velkor/command_handlers/cmd_add_funds.hpp"

namespace rt = velkor::platform::runtime;
namespace vt = velkor::testing;
using velkor::command_handlers::cmd_add_funds::cmd_add_funds;
using Json = nlohmann::ordered_json;
using vt::emulator;
using vt::emulator_requests;
using vt::line;
using vt::Pieces;

namespace {

const std::string LEAD_IN =
    "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page "
    "didn't automatically open, please click the link below:\n\n";
const Pieces STRIPE_FAILURE =
    line("\nError: The payment could not be processed. Please try again later.", "red");

// Fixture for one signed-in user whose billing fields decide the path taken: with a saved card the
// command charges it, without one it asks for a checkout page. Tests set up the user first, then
// script replies, then call run and look at the screen, the input box and the requests the
// emulator recorded.
class AddFunds : public vt::CheckoutCommand {
 protected:
  // Sets the customer and the payment method together, which is what sends the command down the
  // charging path.
  void saved_card(double balance) {
    reset_user({{"balance", balance},
                {"stripe_customer_id", "cus_1"},
                {"stripe_payment_method_id", "pm_1"}});
  }
  // Starts from a reset emulator, so request and event counts in a loop belong to the current case
  // alone. Call it before adding rules or scripted replies for that case.
  void reset_user(const Json& billing) {
    vt::reset_emulator();
    sign_in(billing);
  }
  // Drains the remaining tasks after the command returns, so that work it left running, such as
  // sending events, is finished before a test counts requests.
  void run(std::optional<std::string> amount) {
    rt::run_until_complete(cmd_add_funds(app, std::move(amount)));
    vt::drain_tasks();
  }
  static void checkout_reply(const Json& body, int status = 200) {
    vt::script_reply("functions.get_payment_details", status, body);
  }
  // Collects the request bodies as text, so key order and number format are compared too: 25 must
  // be sent as 25.0. A record without the field gives an empty string instead of an error.
  static std::vector<std::string> plaintexts(const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : emulator_requests(route)) out.push_back(r.value("plaintext", ""));
    return out;
  }
};

TEST_F(AddFunds, EarlyRefusalsNeverTouchTheBox) {
  // No argument, an empty one and one of blanks alone are all treated as a missing amount and get
  // the usage line, not the message for an invalid number.
  for (const std::optional<std::string>& amount :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"  \t"}}) {
    app.entries.clear();
    run(amount);
    EXPECT_EQ(vt::printed(app),
              (std::vector<Pieces>{line("\nError: /add-funds command requires an amount.", "red"),
                                   line("Usage: /add-funds <amount>", "red")}));
  }
  // Several of these would pass a lenient number parser: "inf" and "nan" are not finite, "1e999"
  // overflows a double to infinity, "0x10" is hexadecimal, and Python's float accepts "1_000". The
  // last entry is "10" in full-width digits (U+FF11 U+FF10).
  for (const char* amount : {"abc", "$10", "1,000", "ten", "inf", "nan", "-Infinity", "1e999",
                             "1_000", "0x10", "\xef\xbc\x91\xef\xbc\x90"}) {
    app.entries.clear();
    run(amount);
    EXPECT_EQ(vt::printed(app),
              (std::vector<Pieces>{line(
                  "\nInvalid amount. Please enter a positive numeric value for the funds to add.",
                  "red")}))
        << amount;
  }
  // Nothing is reset between the two loops, so these checks cover every amount above: the input
  // was never disabled and no function or document request was sent.
  EXPECT_TRUE(app.box_calls.empty());
  EXPECT_TRUE(emulator_requests("functions.*").empty());
  EXPECT_TRUE(emulator_requests("documents.get").empty());
}

TEST_F(AddFunds, BelowTheMinimumSendsTheFailureEvent) {
  // These are valid numbers below the 5.00 minimum, so they get a different message from
  // unparsable text, and unlike it they are reported as events. 4.99 is the value just under the
  // limit.
  for (const char* amount : {"0", "-5", "4.99"}) {
    app.entries.clear();
    run(amount);
    EXPECT_EQ(vt::printed(app),
              (std::vector<Pieces>{line("\nMinimum payment allowed is $5.00.", "red")}))
        << amount;
  }
  EXPECT_TRUE(app.box_calls.empty());
  const Json events = vt::analytics_events();
  // The loop does not reset the emulator, so the events add up to one per amount, in the order
  // sent. The size is asserted first because the lines below index into the list.
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["name"], "vc_add_funds_fail");
  EXPECT_EQ(events[0]["params"], Json({{"amount", 0.0}, {"reason", "Amount too low"}}));
  EXPECT_EQ(events[1]["params"]["amount"], -5.0);
  EXPECT_EQ(events[2]["user_id"], "u1");
  EXPECT_TRUE(emulator_requests("functions.take_payment").empty());
}

TEST_F(AddFunds, SavedCardIsChargedAndTheNewBalanceShown) {
  struct Case {
    std::string amount;
    double balance;
    std::string shown_amount;
    std::string shown_balance;
    std::string plaintext;
  };
  // The shown balance is the old one plus the charge: 1209.5 + 25 = 1234.50. The balance has a
  // thousands separator and the amount has none, so the last row expects "$1234.50" next to
  // "$1,234.50". Blanks around the number and exponent notation are accepted.
  const std::vector<Case> cases = {
      {"25", 1209.5, "$25.00", "$1,234.50", R"({"user_id":"u1","amount":25.0})"},
      {" 5 ", 0, "$5.00", "$5.00", R"({"user_id":"u1","amount":5.0})"},
      {"1e2", 0, "$100.00", "$100.00", R"({"user_id":"u1","amount":100.0})"},
      {"1234.5", 0, "$1234.50", "$1,234.50", R"({"user_id":"u1","amount":1234.5})"},
  };
  for (const auto& c : cases) {
    saved_card(c.balance);
    app.entries.clear();
    app.box_calls.clear();
    run(c.amount);
    EXPECT_EQ(vt::printed(app),
              (std::vector<Pieces>{{{"\nPayment of ", ""},
                                    {c.shown_amount, "green"},
                                    {" has been processed successfully! Your current balance is "
                                     "now: ",
                                     ""},
                                    {c.shown_balance, "green"}}}))
        << c.amount;
    EXPECT_EQ(app.box_calls, box_around("Adding funds"));
    EXPECT_EQ(plaintexts("functions.take_payment"), std::vector<std::string>{c.plaintext});
    EXPECT_TRUE(emulator_requests("functions.get_payment_details").empty());
    // One read checks for the card, one is made by take_payment itself and one fetches the balance
    // after the charge.
    EXPECT_EQ(emulator_requests("documents.get").size(), 3u);
    const Json events = vt::analytics_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "vc_add_funds_success");
    // The expected amount is taken from the request text, so the event has to report the same
    // number that was charged.
    EXPECT_EQ(events[0]["params"], Json({{"amount", Json::parse(c.plaintext)["amount"]}}));
  }
  // The log is never cleared in the loop, so an empty one shows that no case opened a browser.
  EXPECT_EQ(vt::TempProject::read(browser_log), "");
}

TEST_F(AddFunds, BalanceUnreadableAfterTheCharge) {
  saved_card(10);
  // Two good reads (the card check and take_payment's own), then the balance read fails.
  emulator().add_rule({{"match", {{"route", "documents.get"}}}, {"times", 2}, {"delay_ms", 0}});
  // Added after the rule that lets two reads through, so the third read is the one that gets the
  // 500.
  vt::script_reply("documents.get", 500, {{"error", {{"code", 500}}}});
  run("25");
  EXPECT_EQ(vt::printed(app),
            (std::vector<Pieces>{{{"\nPayment of ", ""},
                                  {"$25.00", "green"},
                                  {" has been processed successfully! Your current balance is "
                                   "now: ",
                                   ""},
                                  {"(unavailable)", "green"}}}));
  // The charge has already gone through, so it is still reported as a success; a missing balance
  // changes only the text shown.
  EXPECT_EQ(vt::analytics_events().at(0)["name"], "vc_add_funds_success");
  EXPECT_EQ(app.box_calls, box_around("Adding funds"));
}

TEST_F(AddFunds, RefusedChargeIsAStripeFailure) {
  // Success must be a real true here: the text "true" counts as a refusal, unlike the checkout
  // reply, where "yes" passes. The payload "Card declined" is not shown to the user, who gets the
  // general message.
  for (const Json& reply :
       {Json{{"success", false}, {"payload", "Card declined"}}, Json{{"success", "true"}}}) {
    saved_card(10);
    app.entries.clear();
    app.box_calls.clear();
    vt::script_reply("functions.take_payment", 200, reply);
    run("25");
    EXPECT_EQ(vt::printed(app), std::vector<Pieces>{STRIPE_FAILURE}) << reply.dump();
    const Json events = vt::analytics_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "vc_add_funds_fail");
    EXPECT_EQ(events[0]["params"], Json({{"amount", 25.0}, {"reason", "Stripe failure"}}));
    EXPECT_EQ(app.box_calls, box_around("Adding funds"));
  }
}

TEST_F(AddFunds, WithoutACardTheCheckoutPageOpens) {
  // A balance without the two stripe fields means there is no saved card.
  reset_user({{"balance", 3.0}});
  run("12.345");
  ASSERT_EQ(app.entries.size(), 1u);
  // Checkouts are keyed by their id. Requiring exactly one lets the test rebuild the address the
  // command must have received.
  const auto checkouts = emulator().state()["checkouts"];
  ASSERT_EQ(checkouts.size(), 1u);
  const std::string address =
      emulator().base_url() + "/__emulator/checkout/" + checkouts.begin().key();
  // The address appears twice on purpose in the expected entry: once as blue text and once as a
  // piece whose style carries the link target.
  EXPECT_EQ(vt::printed(app),
            (std::vector<Pieces>{
                {{LEAD_IN, "default"}, {address, "blue"}, {address, "link " + address}}}));
  EXPECT_EQ(plaintexts("functions.get_payment_details"),
            std::vector<std::string>{R"({"user_id":"u1","amount":12.345})"});
  EXPECT_TRUE(emulator_requests("functions.take_payment").empty());
  // The saved-card check is the only document read: the balance is not read.
  EXPECT_EQ(emulator_requests("documents.get").size(), 1u);
  // Opening the page does not complete a payment, so neither a success nor a failure event is
  // expected.
  EXPECT_TRUE(vt::analytics_events().empty());
  EXPECT_EQ(browser_calls(), "1\t" + address + "\n");
  EXPECT_EQ(app.box_calls, box_around("Adding funds"));
}

TEST_F(AddFunds, CheckoutRepliesWithoutAnAddressOrWithoutSuccess) {
  struct Case {
    Json reply;
    Pieces shown;
    bool charged;  // went on to take_payment, which has no card to charge
  };
  const std::string fallback = "Failed to initiate checkout for payment details and fund addition.";
  // A false success shows the payload, or the fallback when it is missing or null. A true success
  // without a usable address falls through to take_payment, which is refused because this user has
  // no card, so the outcome is the Stripe failure and its event.
  const std::vector<Case> cases = {
      {{{"success", false}, {"payload", "Card declined"}},
       line("\nError: Card declined", "red"),
       false},
      {{{"success", false}}, line("\nError: " + fallback, "red"), false},
      {{{"success", false}, {"payload", nullptr}}, line("\nError: " + fallback, "red"), false},
      {{{"success", false}, {"payload", {{"error", "x"}}}},
       line("\nError: {'error': 'x'}", "red"),
       false},
      {{{"success", true}, {"payload", Json::object()}}, STRIPE_FAILURE, true},
      {{{"success", true}, {"payload", {{"session_url", ""}}}}, STRIPE_FAILURE, true},
      {{{"success", true}}, STRIPE_FAILURE, true},
      {{{"success", "yes"}}, STRIPE_FAILURE, true},
  };
  for (const auto& c : cases) {
    reset_user({{"balance", 3.0}});
    app.entries.clear();
    app.box_calls.clear();
    checkout_reply(c.reply);
    run("10");
    EXPECT_EQ(vt::printed(app), std::vector<Pieces>{c.shown}) << c.reply.dump();
    EXPECT_EQ(app.box_calls, box_around("Adding funds"));
    const Json events = vt::analytics_events();
    if (c.charged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["params"]["reason"], "Stripe failure");
    } else {
      EXPECT_TRUE(events.empty()) << events.dump();
    }
  }
  // Checked after the loop, so it holds for all the replies: without an address no browser is
  // started.
  EXPECT_EQ(browser_calls(), "");
}

TEST_F(AddFunds, RefusedAddressesAreNeverOpenedNorShown) {
  // The refused kinds are plain http to a host that is not local, schemes other than http and
  // https, and a line break anywhere, even after the "#". Plain http as such is not refused, since
  // the emulator's own checkout address uses it.
  for (const char* address :
       {"http://checkout.example.test/x", "file:///etc/passwd", "javascript:alert(1)",
        "https://checkout.example.test/a\nb", "https://checkout.example.test/a#\nb"}) {
    reset_user({{"balance", 3.0}});
    app.entries.clear();
    checkout_reply({{"success", true}, {"payload", {{"session_url", address}}}});
    run("10");
    EXPECT_EQ(
        vt::printed(app),
        std::vector<Pieces>{line(
            "\nError: " + std::string(velkor::command_handlers::checkout_page::REFUSED_ADDRESS),
            "red")})
        << address;
  }
  EXPECT_EQ(browser_calls(), "");
}

TEST_F(AddFunds, AnAddressAShellWouldMangleReachesTheBrowserWhole) {
  // The semicolon, "$(...)" and "&" would each split or rewrite the address if it passed through a
  // shell unquoted. The logged address must match to the last character.
  const std::string address = "https://checkout.example.test/c/pay/cs_2?a=1;b=$(id)&c=2";
  reset_user({{"balance", 3.0}});
  checkout_reply({{"success", true}, {"payload", {{"session_url", address}}}});
  run("10");
  EXPECT_EQ(browser_calls(), "1\t" + address + "\n");
  EXPECT_EQ(vt::printed(app),
            (std::vector<Pieces>{
                {{LEAD_IN, "default"}, {address, "blue"}, {address, "link " + address}}}));
}

TEST_F(AddFunds, RequestErrorsReachTheTaskBoundary) {
  namespace ci = velkor::command_input;
  struct Case {
    Json rule;
    std::string error;
  };
  // An empty error means that only the lead of the message is checked, because the rest comes from
  // the HTTP or JSON layer. The rows with a text are replies that parse as JSON but have the wrong
  // shape, and there the whole message must match.
  const std::vector<Case> cases = {
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 200}, {"body", {{"success", true}, {"payload", 5}}}}}},
       "Unexpected reply from get_payment_details: 'payload' is not an object"},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply",
         {{"status", 200}, {"body", {{"success", true}, {"payload", {{"session_url", 5}}}}}}}},
       "Unexpected reply from get_payment_details: 'session_url' is not a text"},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 200}, {"body", Json::array()}}}},
       "Unexpected reply from get_payment_details: the reply is not an object"},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 500}, {"body", {{"error", "boom"}}}}}},
       ""},
      {{{"match", {{"route", "functions.get_payment_details"}}},
        {"reply", {{"status", 200}, {"body_text", "not json"}}}},
       ""},
      {{{"match", {{"route", "functions.get_payment_details"}}}, {"drop", true}}, ""},
  };
  for (const auto& c : cases) {
    reset_user({{"balance", 3.0}});
    app.entries.clear();
    app.box_calls.clear();
    emulator().add_rule(c.rule);
    vt::LogCapture logs;
    // Goes through the dispatcher instead of run, since the errors leave the command and are
    // caught around the task the dispatcher starts. That task has to be drained before its output
    // can be checked.
    EXPECT_TRUE(
        ci::dispatch_command(app, "/add-funds", std::nullopt, std::vector<std::string>{"10"}));
    vt::drain_tasks();
    // Nothing from the command itself: only the boundary's red line.
    ASSERT_EQ(app.entries.size(), 1u) << c.rule.dump();
    const auto& shown = app.entries[0];
    EXPECT_EQ(shown.style, "red");
    const std::string lead = "\nAn error occurred while running /add-funds: ";
    EXPECT_EQ(shown.text.substr(0, lead.size()), lead) << shown.text;
    if (!c.error.empty()) EXPECT_EQ(shown.text, lead + c.error);
    EXPECT_NE(logs.text().find("Command /add-funds failed: "), std::string::npos);
    // The second call matters most here: the input box must be enabled again even when the command
    // ends in an exception, or the user could not type any more.
    EXPECT_EQ(app.box_calls, (std::vector<velkor::testing::FakeApp::BoxCall>{
                                 {"disable_input(Adding funds)", 0}, {"enable_input()", 0}}));
  }
}

TEST_F(AddFunds, ExpiringTokenIsRefreshedBeforeTheCheckout) {
  reset_user({{"balance", 3.0}});
  // Replaces the token from sign-in with one that is about to expire, which makes the command
  // refresh it before the request.
  velkor::testing::set_id_token(
      app, emulator().new_id_token("u1", 60).at("id_token").get<std::string>());
  // Copied before the run, because the refresh replaces the value inside app.
  const std::string old_token = *app.firebase_id_token;
  run("10");
  ASSERT_EQ(app.entries.size(), 1u);
  EXPECT_EQ(vt::printed(app)[0][0], (vt::Piece{LEAD_IN, "default"}));
  EXPECT_NE(*app.firebase_id_token, old_token);
  const auto records = emulator_requests("functions.get_payment_details");
  ASSERT_EQ(records.size(), 1u);
  // The new token must still belong to the same user, and a single refresh has to serve the whole
  // command.
  EXPECT_EQ(records[0]["bearer_user"], "u1");
  EXPECT_EQ(emulator_requests("token.refresh").size(), 1u);
}

}  // namespace
