// /redeem against the emulator's seeded codes and scripted replies: the normalised code on the
// wire and in the events, every message of the failure table, and the box coming back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/command_handlers/cmd_redeem.hpp"

namespace rt = velkor::platform::runtime;
namespace vt = velkor::testing;
using velkor::command_handlers::cmd_redeem::cmd_redeem;
using Json = nlohmann::ordered_json;
using vt::emulator;
using vt::emulator_requests;
using vt::line;
using vt::Pieces;

namespace {

// Runs /redeem against the emulator, first with a seeded credit code and then with scripted
// replies and failures. A code is trimmed and lowercased before it goes into the request and the
// events, and a missing or blank one is refused before the input box is touched. The backend's
// answer then becomes one success or failure entry, an event, and a box that is given back either
// way. The two helpers below build the expected entries, so the tests state just the balance or
// the message.
Pieces success(const std::string& balance) {
  return {{"\nSuccess! Credit code redeemed. Your balance is now: ", ""}, {balance, "green"}};
}
// Takes the message without its prefix, the same bare form that the failure event carries as its
// reason.
Pieces failure(const std::string& message) {
  return line("\nRedemption failed: " + message, "red");
}

class Redeem : public vt::SignedInCommand {
 protected:
  // Clears the entries and box calls first, so each call is judged alone even when a test runs the
  // command several times. Events and requests in the emulator are not cleared and add up across
  // runs.
  void run(std::optional<std::string> code) {
    app.entries.clear();
    app.box_calls.clear();
    rt::run_until_complete(cmd_redeem(app, std::move(code)));
    vt::drain_tasks();
  }
};

TEST_F(Redeem, NoCodeIsRefusedBeforeTheBox) {
  // No value, an empty text and white space alone must lead to the same refusal.
  for (const std::optional<std::string>& code :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \t "}}) {
    run(code);
    EXPECT_EQ(vt::printed(app),
              std::vector<Pieces>{line("\nError: /redeem command requires a credit code.", "red")});
    EXPECT_TRUE(app.box_calls.empty());
  }
  // The wildcard covers any backend function, so no request of any kind was made.
  EXPECT_TRUE(emulator_requests("functions.*").empty());
}

TEST_F(Redeem, SeededCodeNormalisedOnTheWireAndInTheEvents) {
  vt::reset_emulator();
  // The balance is chosen so that adding 10 crosses into a grouped amount: 1224.5 + 10 = 1234.5,
  // shown as $1,234.50.
  sign_in({{"balance", 1224.5}});
  // One use is allowed, so the first run succeeds and the second is told that the code is used up.
  emulator().add_credit_code({{"code", "welcome-10"}, {"amount", 10.0}, {"uses", 1}});
  // Capturing starts before the first run, so the check at the end covers both the success and the
  // failure.
  vt::LogCapture logs;
  run(" WELCOME-10 ");
  EXPECT_EQ(vt::printed(app), std::vector<Pieces>{success("$1,234.50")});
  EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
  const auto records = emulator_requests("functions.redeem_credit_code");
  ASSERT_EQ(records.size(), 1u);
  // The code was typed in capitals with spaces around it; the exact text also pins the order of
  // the two keys.
  EXPECT_EQ(records[0]["plaintext"], R"({"user_id":"u1","credit_code":"welcome-10"})");
  run("welcome-10");
  EXPECT_EQ(vt::printed(app), std::vector<Pieces>{failure("Code already used")});
  EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
  const Json events = vt::analytics_events();
  // Two events, because both runs add to the same record: the success comes first, the used code
  // second.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "vc_redeem_success");
  EXPECT_EQ(events[0]["params"], Json({{"credit_code", "welcome-10"}}));
  EXPECT_EQ(events[0]["user_id"], "u1");
  EXPECT_EQ(events[1]["name"], "vc_redeem_fail");
  EXPECT_EQ(events[1]["params"],
            Json({{"credit_code", "welcome-10"}, {"reason", "Code already used"}}));
  // The commands log no credit code; the backend client masks its own.
  EXPECT_EQ(logs.text().find("welcome-10"), std::string::npos) << logs.text();
}

TEST_F(Redeem, EveryMessageOfTheFailureTable) {
  struct Case {
    int status;
    Json body;            // a text is sent as it is
    std::string message;  // empty: only the prefix of an unexpected error is fixed
  };
  // A payload in the reply is shown as it is, with status 200 and 400 alike. Without one, a 200
  // reply gets a general text and a 400 reply with JSON gets its status. A body that is not JSON
  // is quoted after the status, and an empty one is replaced by "Unknown redemption error". Note
  // the capital E in "HTTP Error 400", which sets the JSON case apart from the plain text ones.
  const std::vector<Case> cases = {
      {200, {{"success", false}, {"payload", "Invalid credit code"}}, "Invalid credit code"},
      {200, {{"success", false}}, "Credit redemption failed."},
      {400, {{"success", false}, {"payload", "Bad code"}}, "Bad code"},
      {400, {{"error", "x"}}, "HTTP Error 400"},
      {400, "oops", "HTTP error 400: oops"},
      {400, "", "HTTP error 400: Unknown redemption error"},
  };
  for (const auto& c : cases) {
    // Removes the rule of the previous case, so that it cannot answer this request.
    emulator().clear_rules();
    vt::script_reply("functions.redeem_credit_code", c.status, c.body);
    run("CODE-1234");
    EXPECT_EQ(vt::printed(app), std::vector<Pieces>{failure(c.message)}) << c.body.dump();
    EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
  }
  emulator().clear_rules();
  // Dropping the connection gives no reply to interpret. The rest of the message then depends on
  // lower layers, so just its fixed beginning is compared below.
  emulator().add_rule({{"match", {{"route", "functions.redeem_credit_code"}}}, {"drop", true}});
  run("code-1234");
  ASSERT_EQ(app.entries.size(), 1u);
  const std::string prefix =
      "\nRedemption failed: An unexpected error occurred during credit redemption: ";
  EXPECT_EQ(app.entries[0].text.substr(0, prefix.size()), prefix) << app.entries[0].text;
  EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
  const Json events = vt::analytics_events();
  // One event for each case in the table and one for the dropped connection.
  ASSERT_EQ(events.size(), cases.size() + 1);
  // Index 2 is the third case, whose reply says "Bad code". The code was typed as CODE-1234 but is
  // recorded in lower case.
  EXPECT_EQ(events[2]["params"], Json({{"credit_code", "code-1234"}, {"reason", "Bad code"}}));
}

TEST_F(Redeem, SuccessWithoutABalanceAndAZeroBalance) {
  // A success without a payload has no balance to show, yet it must still count as a success.
  vt::script_reply("functions.redeem_credit_code", 200, {{"success", true}});
  run("c");
  EXPECT_EQ(vt::printed(app), std::vector<Pieces>{success("(unavailable)")});
  emulator().clear_rules();
  // Zero is a real balance and must not be mistaken for a missing one.
  vt::script_reply("functions.redeem_credit_code", 200,
                   {{"success", true}, {"payload", {{"balance", 0}}}});
  run("c");
  EXPECT_EQ(vt::printed(app), std::vector<Pieces>{success("$0.00")});
  EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
}

TEST_F(Redeem, FailedRefreshLeavesNoTokenToSend) {
  velkor::testing::set_id_token(
      app, emulator().new_id_token("u1", 60).at("id_token").get<std::string>());
  // Comes after the token is issued, so the app holds a token whose refresh will be refused.
  emulator().revoke("u1");
  run("welcome-10");
  const auto shown = vt::printed(app);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0][0].first.rfind("\nToken refresh failed: ", 0), 0u);
  // The missing token is reported through the same wrapper as any unexpected error, after the line
  // about the refresh.
  EXPECT_EQ(shown[1], failure("An unexpected error occurred during credit redemption: "
                              "Authentication token requested but not available."));
  EXPECT_TRUE(emulator_requests("functions.redeem_credit_code").empty());
  const Json events = vt::analytics_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["user_id"].is_null());
  // Even when no request could be made, the box goes through the same calls as in a normal run.
  EXPECT_EQ(app.box_calls, box_around("Redeeming credit code"));
}

}  // namespace
