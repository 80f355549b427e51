// The credit account over real HTTP against the backend emulator, whose scripted replies give
// each case its billing document and function answer: balance reads, saved card, payments,
// redemption, the debit, and every row of the gate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace bal = velkor::balance;
namespace rt = velkor::platform::runtime;
namespace tui = velkor::platform::tui;
using Json = nlohmann::ordered_json;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;

namespace {

// One span: its text and the style name it was given ("" for none).
using SpanList = std::vector<std::pair<std::string, std::string>>;

// Cuts a styled text into consecutive pieces so that expected messages can be written as plain
// tables. Offsets count code points, so the slices are taken from the UTF-32 text and encoded
// afterwards. For "ab$1" with a green span over positions 2 to 4, the result is {"ab", ""} and
// {"$1", "green"}.
SpanList spans_of(const tui::StyledText& t) {
  SpanList out;
  const std::u32string& cps = t.code_points();
  // A text without spans comes back as one unstyled piece even when it is empty, so a printed
  // blank line still compares as one entry and not as an empty list.
  if (t.spans().empty()) return {{velkor::platform::text::encode_utf8(cps), ""}};
  std::size_t at = 0;
  auto style_name = [](const tui::Style& s) -> std::string {
    // Styles are compared by their parsed value. One outside these three names yields "?", which
    // no expected table holds, so an unforeseen style fails the comparison.
    for (const char* n : {"red", "green", "yellow"}) {
      if (s == tui::parse_style(n)) return n;
    }
    return "?";
  };
  for (const auto& span : t.spans()) {
    // `at` is the end of the previous span. The gap before the next span becomes an unstyled
    // piece, and touching spans leave no empty piece between them. This relies on the spans being
    // in ascending order without overlap.
    if (span.start > at)
      out.emplace_back(velkor::platform::text::encode_utf8(cps.substr(at, span.start - at)), "");
    out.emplace_back(
        velkor::platform::text::encode_utf8(cps.substr(span.start, span.end - span.start)),
        style_name(span.style));
    at = span.end;
  }
  if (at < cps.size()) out.emplace_back(velkor::platform::text::encode_utf8(cps.substr(at)), "");
  return out;
}

// Builds a billing document in Firestore's typed-value form. A null argument leaves its field out
// entirely, while an empty string keeps the field with an empty value; the saved-card cases need
// both. The defaults describe an account that has a card.
Json billing(const Json& balance_value, const char* customer = "cus_1",
             const char* method = "pm_1") {
  Json fields = Json::object();
  if (!balance_value.is_null()) fields["balance"] = balance_value;
  if (customer) fields["stripe_customer_id"] = {{"stringValue", customer}};
  if (method) fields["stripe_payment_method_id"] = {{"stringValue", method}};
  return {{"name", "x"}, {"fields", fields}};
}

using velkor::testing::script_reply;

// Signs a fake app in as user u1 and keeps the scripted answers in docs_ and the function_
// members. Changing those members has no effect on the emulator until rescript() runs, which
// set_docs() and set_function_reply() both do.
class Balance : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one emulator and SetUp has to reset it
  // before every test.
  static void SetUpTestSuite() { velkor::testing::use_emulator(); }
  void SetUp() override {
    // The reset has to come before the user and the rules are added, or it would wipe them. The
    // tokens are then taken from the emulator's own user record, so they belong to the user it
    // knows.
    velkor::testing::reset_emulator();
    const Json user = emulator().add_user({{"uid", "u1"}, {"email", "a@b.c"}});
    velkor::testing::set_id_token(app, user.at("id_token"));
    velkor::testing::set_refresh_token(app, user.at("refresh_token"));
    velkor::testing::set_user_id(app, "u1");
    // The default balance of $100 lies far above the $2 trigger used in the gate tests; a test
    // that wants a charge replaces it.
    set_docs({billing({{"doubleValue", 100.0}})});
  }
  // Drops the fixed clock that GateDecisionTable installs. Its lambda refers to a local variable
  // of that test, so it must not be called once the test has returned.
  void TearDown() override { bal::detail::set_utc_clock({}); }

  // Billing reads get these in turn, the last one from then on: a document, or an HTTP status.
  // Backend functions answer `reply`, after `delay_ms`. Other requests get the emulator's own
  // answers.
  void set_docs(std::vector<Json> docs) {
    docs_ = std::move(docs);
    rescript();
  }
  // A call without a delay sets the delay back to zero, but function_status_ stays as it was. A
  // test that wants an error status therefore sets function_status_ before calling this.
  void set_function_reply(Json reply, double delay_ms = 0) {
    function_reply_ = std::move(reply);
    function_delay_ = delay_ms;
    rescript();
  }
  // Rebuilds every rule from the members, because clearing removes the document rules and the
  // function rule together. As a result, changing the function reply also restarts the document
  // sequence at its first entry.
  void rescript() {
    emulator().clear_rules();
    for (std::size_t i = 0; i < docs_.size(); ++i) {
      const Json& d = docs_[i];
      // A count of 0 means no limit. With two documents the first gets 1 and the second 0, so the
      // first read sees the first document and every later read the second.
      const int times = i + 1 == docs_.size() ? 0 : 1;
      if (d.is_number())
        script_reply("documents.get", d.get<int>(), {{"error", {{"code", d}}}}, times);
      else
        script_reply("documents.get", 200, d, times);
    }
    // One unlimited rule answers whichever backend function is called; tests tell the functions
    // apart through the recorded requests.
    script_reply("functions.*", function_status_, function_reply_, 0, function_delay_);
  }
  // The sealed function calls since the last clear_requests().
  static Json function_calls() { return emulator_requests("functions.*"); }
  // Counts the requests that reached the payment function since the log was last cleared. A
  // payment stopped earlier, such as one without a saved card, does not show up here.
  static int payments() {
    return static_cast<int>(emulator_requests("functions.take_payment").size());
  }

  std::vector<SpanList> printed() const {
    std::vector<SpanList> out;
    for (const auto& s : app.styled) out.push_back(spans_of(s));
    return out;
  }

  // `app` is declared before `scoped` because members are built in this order and destroyed in
  // reverse, so the app exists for as long as the scope object refers to it.
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped{app};
  std::vector<Json> docs_;
  Json function_reply_ = {{"success", true}};
  int function_status_ = 200;
  double function_delay_ = 0;
};

}  // namespace

// Readable forms give a number, and each failure gives no value plus a log line in place of an
// exception. When both number fields are present, integerValue wins: 7 and 3.5 read as 7.0.
TEST_F(Balance, ReadsTheBalanceForms) {
  struct Case {
    Json doc;
    std::optional<double> expected;
    std::string log;
  };
  // Firestore's JSON carries integers as strings and doubles as numbers, hence "12" beside 3.5.
  // The text "x" has the right field but cannot be converted, so it takes the unexpected-error
  // path and not the missing-field one.
  const std::vector<Case> cases = {
      {billing({{"integerValue", "12"}}), 12.0, ""},
      {billing({{"doubleValue", 3.5}}), 3.5, ""},
      {billing({{"integerValue", "7"}, {"doubleValue", 3.5}}), 7.0, ""},
      {billing(nullptr), std::nullopt,
       "[WARNING] Balance field for user u1 is missing 'integerValue' or 'doubleValue'."},
      {Json(404), std::nullopt,
       "[WARNING] Billing document not found for user u1. Treating balance as None"},
      {Json(500), std::nullopt,
       "[ERROR] Failed to retrieve balance for user u1 due to HTTP error: "},
      {billing({{"integerValue", "x"}}), std::nullopt,
       "[ERROR] An unexpected error occurred while retrieving balance for user u1: could not "
       "convert string to float: 'x'"},
  };
  for (const auto& c : cases) {
    set_docs({c.doc});
    // A new capture per case keeps a line logged by an earlier row from satisfying this one.
    velkor::testing::LogCapture logs;
    EXPECT_EQ(rt::run_until_complete(bal::get_user_balance(app.user_id, app.firebase_id_token)),
              c.expected)
        << c.doc.dump();
    // An empty expected text means that the log is not checked for that row, not that it has to be
    // empty.
    if (!c.log.empty()) EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
  }
  // Without a user id the read gives no balance and does not throw.
  EXPECT_EQ(rt::run_until_complete(bal::get_user_balance(std::nullopt, app.firebase_id_token)),
            std::nullopt);
}

// A card counts as saved when both ids, with surrounding whitespace removed, begin with their
// prefixes. take_payment() makes the same check before it calls the backend, and the second half
// counts the calls that get through.
TEST_F(Balance, SavedCardAndPayments) {
  struct Case {
    const char* customer;
    const char* method;
    bool expected;
  };
  // The prefix alone is enough ("cus_" and "pm_"), and its case matters ("CUS_1" fails). An empty
  // id and an absent one are both refused, whichever of the two it is.
  const std::vector<Case> cases = {
      {" cus_1 ", "\tpm_1\n", true}, {"cus_", "pm_", true},    {"CUS_1", "pm_1", false},
      {"cus_1", "", false},          {nullptr, "pm_1", false}, {"cus_1", nullptr, false},
  };
  for (const auto& c : cases) {
    set_docs({billing({{"doubleValue", 1.0}}, c.customer, c.method)});
    // The failure message replaces a null id with "-", because streaming a null character pointer
    // is undefined behaviour.
    EXPECT_EQ(
        rt::run_until_complete(bal::payment_details_provided(app.user_id, app.firebase_id_token)),
        c.expected)
        << (c.customer ? c.customer : "-") << (c.method ? c.method : "-");
  }
  // An account without a billing document has no card; the 404 is turned into false and does not
  // escape as an exception.
  set_docs({Json(404)});
  EXPECT_FALSE(
      rt::run_until_complete(bal::payment_details_provided(app.user_id, app.firebase_id_token)));

  // With an empty payment method the call returns false and the payment count stays at zero, so
  // the refusal happens before the backend is asked.
  set_docs({billing({{"doubleValue", 1.0}}, "cus_1", "")});
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  EXPECT_EQ(payments(), 0);
  set_docs({billing({{"doubleValue", 1.0}})});
  // Success has to be the boolean true. The string "true" is treated as a refused payment.
  set_function_reply({{"success", "true"}});
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  set_function_reply({{"success", true}});
  EXPECT_TRUE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  // A reply that is not a map counts as a failed payment and raises nothing.
  set_function_reply(Json::array());
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  // The three calls made with a saved card reached the backend, whatever it answered; the first
  // call, without a card, is not among them.
  EXPECT_EQ(payments(), 3);
  // The amount goes out in the type it was given: the integer 10 stays 10, while the gate's raised
  // minimum charge further down is sent as 5.0.
  EXPECT_EQ(function_calls().back().at("plaintext"), R"({"user_id":"u1","amount":10})");
}

// Runs one code against a table of backend replies and checks the returned result and the log
// together. Failures of every kind come back in error_message, so the caller needs no exception
// handling for them.
TEST_F(Balance, Redemption) {
  using R = bal::Redemption;
  struct Case {
    int status;
    Json body;  // a text is sent as it is
    R expected;
    std::string log;
  };
  const std::string code = "ABCD-EFGH-1234";
  // A numeric string balance is converted ("25" gives 25.0), and the number 0 counts as no
  // success. A payload that is a map is rendered as text, {'a': 1}. For error statuses the payload
  // is preferred; a map without one gives "HTTP Error 400", and a plain body is quoted, with a
  // fallback when it is empty.
  const std::vector<Case> cases = {
      {200,
       {{"success", true}},
       R{true, std::nullopt, std::nullopt},
       "[INFO] Successfully redeemed code '***1234' for user u1. New balance: None"},
      {200,
       {{"success", true}, {"payload", {{"balance", "25"}}}},
       R{true, std::nullopt, 25.0},
       "New balance: 25.0"},
      {200,
       {{"success", false}},
       R{false, "Credit redemption failed.", std::nullopt},
       "[WARNING] Credit redemption failed for user u1 with code '***1234': Credit redemption "
       "failed."},
      {200,
       {{"success", 0}, {"payload", "Code already used"}},
       R{false, "Code already used", std::nullopt},
       "Code already used"},
      {200, {{"success", false}, {"payload", {{"a", 1}}}}, R{false, "{'a': 1}", std::nullopt}, ""},
      {400,
       {{"payload", "Bad code"}},
       R{false, "Bad code", std::nullopt},
       "[ERROR] Credit redemption failed for user u1 with code '***1234'. HTTP Error: Bad code"},
      {400, Json::object(), R{false, "HTTP Error 400", std::nullopt}, "HTTP Error: HTTP Error 400"},
      {400, "", R{false, "HTTP error 400: Unknown redemption error", std::nullopt}, ""},
      {502, "oops", R{false, "HTTP error 502: oops", std::nullopt}, ""},
      {200, Json::array(),
       R{false,
         "An unexpected error occurred during credit redemption: The redemption reply is not a map",
         std::nullopt},
       "Unexpected Error: An unexpected error occurred during credit redemption"},
  };
  for (const auto& c : cases) {
    // This also removes the rules SetUp made, leaving the redemption reply as the one scripted
    // answer.
    emulator().clear_rules();
    script_reply("functions.redeem_credit_code", c.status, c.body, 0);
    velkor::testing::LogCapture logs;
    EXPECT_EQ(rt::run_until_complete(bal::attempt_code_redemption(app, code)), c.expected)
        << c.body.dump();
    if (!c.log.empty()) EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    // The whole code may not appear in the log for any row; the expected lines show its last four
    // characters as '***1234'.
    EXPECT_EQ(logs.text().find(code), std::string::npos);
  }
  // The request carries the code whole.
  EXPECT_EQ(function_calls().back().at("plaintext"),
            R"({"user_id":"u1","credit_code":"ABCD-EFGH-1234"})");
  // The emulator's own answer to a seeded code.
  emulator().clear_rules();
  // With the rules cleared, the emulator works on real state: a stored balance of 1.0 plus a code
  // worth 5.0 gives the 6.0 expected below.
  emulator().put_document("billing/u1", {{"fields", {{"balance", {{"doubleValue", 1.0}}}}}});
  emulator().add_credit_code({{"code", code}, {"amount", 5.0}});
  EXPECT_EQ(rt::run_until_complete(bal::attempt_code_redemption(app, code)),
            (R{true, std::nullopt, 6.0}));
  // Without an id token the attempt cannot be sent, and even this local failure is reported
  // through error_message.
  velkor::testing::set_id_token(app, std::nullopt);
  EXPECT_EQ(rt::run_until_complete(bal::attempt_code_redemption(app, code)).error_message,
            "An unexpected error occurred during credit redemption: Authentication token requested "
            "but not available.");
}

// A debit is a read, a balance write and a transaction record, in that order. The balance may go
// below zero: 1.0 less 2.5 gives -1.5.
TEST_F(Balance, DebitWritesBalanceAndTransaction) {
  set_docs({billing({{"doubleValue", 1.0}})});
  EXPECT_EQ(
      rt::run_until_complete(bal::update_user_balance(app.user_id, app.firebase_id_token, 2.5)),
      -1.5);
  const Json recs = emulator_requests();
  // recs[0] is the balance read; the checks below index the two writes, so the test stops here if
  // the count differs.
  ASSERT_EQ(recs.size(), 3u);
  const std::string base = "/v1/projects/" + velkor::firebase_config::FIREBASE_PROJECT_ID() +
                           "/databases/(default)/documents";
  // The update mask limits the write to the balance field. Without it Firestore would replace the
  // document and the stored card ids would be lost.
  EXPECT_EQ(recs[1].at("target"), base + "/billing/u1?updateMask.fieldPaths=balance");
  EXPECT_EQ(recs[1].at("body"), R"({"fields":{"balance":{"doubleValue":-1.5}}})");
  EXPECT_EQ(recs[1].at("reply_status"), 200);
  const std::string tx_target = recs[2].at("target");
  // Finding the text at position 0 means that the target begins with it. The rest of the document
  // id is checked by length alone, 26 characters.
  EXPECT_EQ(tx_target.find(base + "/transactions?documentId=debit_u1_"), 0u);
  EXPECT_EQ(tx_target.size(), (base + "/transactions?documentId=debit_u1_").size() + 26);
  EXPECT_EQ(recs[2].at("reply_status"), 200);
  const Json tx = velkor::platform::text::loads(recs[2].at("body").get<std::string>()).at("fields");
  // The record stores the debit as a negative value, -2.5, together with the balance that results
  // from it.
  EXPECT_EQ(tx.at("value"), Json({{"doubleValue", -2.5}}));
  EXPECT_EQ(tx.at("balance"), Json({{"doubleValue", -1.5}}));
  EXPECT_EQ(tx.at("type"), Json({{"stringValue", "debit"}}));
  // A refused transaction record gives the balance read before.
  script_reply("documents.create", 403, Json::object(), 0);
  // The scripted document still says 1.0 although the first debit wrote -1.5, so 1.0 is what this
  // second call read before its record was refused.
  EXPECT_EQ(
      rt::run_until_complete(bal::update_user_balance(app.user_id, app.firebase_id_token, 2.5)),
      1.0);
}

// Each row gives the billing answers, the settings and the age of the last charge, and expects the
// exact printed lines, the gate's decision and the number of payment calls. Two limits matter:
// below the $2.00 trigger a charge is considered, and below the $0.50 minimum the gate refuses if
// no charge helps.
TEST_F(Balance, GateDecisionTable) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point{seconds(1700000000)};
  // A fixed clock makes the elapsed time exact, which the rows at 3599 and 3600 seconds depend on.
  bal::detail::set_utc_clock([&] { return t0; });
  const Json on = {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}};
  const Json off = {{"auto_charge", false}, {"charge_amount", 10}, {"trigger_balance", 2}};
  const SpanList attempting = {
      {"\nYour balance ($1.00) is below the trigger amount ($2.00). Attempting automatic top-up of "
       "$10.00...",
       "yellow"}};
  const SpanList attempting_low = {
      {"\nYour balance ($0.25) is below the trigger amount ($2.00). Attempting automatic top-up of "
       "$10.00...",
       "yellow"}};
  const SpanList payment_failed = {{"\nAutomatic payment of $10.00 was unsuccessful.", "red"}};
  using bal::Gate;
  struct Case {
    std::string name;
    std::vector<Json> docs;
    Json config;
    std::optional<double> since;  // seconds since the last automatic payment
    Json reply;
    std::vector<SpanList> messages;
    Gate result;
    int payments;
  };
  // A balance equal to the trigger is not below it. At 600 seconds the text shows 10.0 minutes
  // gone and 50.0 left. At 3599 seconds rounding shows 60.0 and 0.0 although the cool-down still
  // holds; at 3600 it is over. In the unreadable row the three answers serve the gate's read, the
  // card check and the read after payment.
  const std::vector<Case> cases = {
      {"unknown balance: what went wrong, not a refusal",
       {Json(404)},
       on,
       {},
       {},
       {{{"\nCould not check your balance: no billing record was found for your account. Try "
          "again, or check your connection.",
          "red"}}},
       Gate::UNKNOWN,
       0},
      {"at the trigger: goes on",
       {billing({{"doubleValue", 2.0}})},
       on,
       {},
       {},
       {},
       Gate::GO_ON,
       0},
      {"auto-charge off, above the minimum: goes on",
       {billing({{"doubleValue", 1.0}})},
       off,
       {},
       {},
       {},
       Gate::GO_ON,
       0},
      {"auto-charge off, below the minimum: too low",
       {billing({{"doubleValue", 0.25}})},
       off,
       {},
       {},
       {{{"\nYour balance (", ""},
         {"$0.25", "red"},
         {") is below the minimum threshold (", ""},
         {"$0.50", "green"},
         {"). Auto-charge is disabled. Use /add-funds to add credit.", ""}}},
       Gate::TOO_LOW,
       0},
      {"in the cool-down, above the minimum: goes on without a payment",
       {billing({{"doubleValue", 1.0}})},
       on,
       600.0,
       {},
       {{{"\nYour balance ($1.00) is below the trigger threshold ($2.00).", "yellow"}},
        {{"The last automatic payment was made 10.0 minutes ago.", "yellow"}},
        {{"The cooldown period between automatic charges is 60 minutes.", "yellow"}},
        {{"Another automatic payment cannot be made for 50.0 more minutes.", "yellow"}},
        {{"Please use the ", "yellow"},
         {"/add-funds", "green"},
         {" command to manually update your balance if needed.", "yellow"}}},
       Gate::GO_ON,
       0},
      {"in the cool-down, below the minimum: too low with a warning",
       {billing({{"doubleValue", -1.5}})},
       on,
       3599.0,
       {},
       {{{"\nYour balance ($-1.50) is below the trigger threshold ($2.00).", "yellow"}},
        {{"The last automatic payment was made 60.0 minutes ago.", "yellow"}},
        {{"The cooldown period between automatic charges is 60 minutes.", "yellow"}},
        {{"Another automatic payment cannot be made for 0.0 more minutes.", "yellow"}},
        {{"Please use the ", "yellow"},
         {"/add-funds", "green"},
         {" command to manually update your balance if needed.", "yellow"}},
        {{"\nWarning: Your current balance (", ""},
         {"$-1.50", "red"},
         {") is now below the minimum required (", ""},
         {"$0.50", "green"},
         {"). Operations requiring funds may fail.", "red"}}},
       Gate::TOO_LOW,
       0},
      {"cool-down over at exactly MIN_CHARGE_TIME: pays, new balance",
       {billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 11.0}})},
       on,
       3600.0,
       {{"success", true}},
       {attempting,
        {{"\nAutomatic payment successful! Your new balance is ", ""}, {"$11.00", "green"}}},
       Gate::GO_ON,
       1},
      {"paid, the new balance unreadable",
       {billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 1.0}}), Json(500)},
       on,
       {},
       {{"success", true}},
       {attempting,
        {{"\nAutomatic payment successful! Unable to fetch updated balance immediately.",
          "green"}}},
       Gate::GO_ON,
       1},
      {"payment refused without a reason",
       {billing({{"doubleValue", 1.0}})},
       on,
       {},
       {{"success", false}},
       {attempting, payment_failed},
       Gate::GO_ON,
       1},
      {"payment refused with the backend's reason",
       {billing({{"doubleValue", 1.0}})},
       on,
       {},
       {{"success", false}, {"payload", "Your card was declined."}},
       {attempting,
        {{"\nAutomatic payment of $10.00 was unsuccessful: Your card was declined.", "red"}}},
       Gate::GO_ON,
       1},
      {"no saved card: no payment asked, the way to add one",
       {billing({{"doubleValue", 1.0}}, "cus_1", nullptr)},
       on,
       {},
       {},
       {attempting,
        {{"\nAutomatic payment of $10.00 was unsuccessful: no card is saved for your account. Add "
          "a card with /payment-details.",
          "red"}}},
       Gate::GO_ON,
       0},
      {"payment refused, still below the minimum: too low",
       {billing({{"doubleValue", 0.25}})},
       on,
       {},
       {{"success", false}},
       {attempting_low,
        payment_failed,
        {{"Your balance (", ""},
         {"$0.25", "red"},
         {") remains below the minimum threshold (", ""},
         {"$0.50", "green"},
         {"). Please use /add-funds.", ""}}},
       Gate::TOO_LOW,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // docs_ is assigned directly because the set_function_reply() call that follows scripts the
    // documents and the reply in one go.
    docs_ = c.docs;
    set_function_reply(c.reply);
    // Requests, printed lines and the last charge time are all cleared per row, since a charge in
    // one row would otherwise add to the count of the next and put it into the cool-down.
    emulator().clear_requests();
    app.styled.clear();
    app.app_config = {{"balance", c.config}};
    app.last_auto_charge_time.reset();
    // Places the last charge the given number of seconds before the fixed time, so 600.0 means ten
    // minutes ago. Rows without a value have had no automatic payment.
    if (c.since)
      app.last_auto_charge_time =
          t0 - duration_cast<system_clock::duration>(duration<double>(*c.since));
    EXPECT_EQ(rt::run_until_complete(bal::balance_gate(app)), c.result);
    EXPECT_EQ(printed(), c.messages);
    EXPECT_EQ(payments(), c.payments);
    // The payment count is tested first because value() throws on a null reply, which is what the
    // rows with an empty reply hold. A successful charge has to record the fixed time, as this is
    // where the next cool-down starts.
    if (c.payments == 1 && c.reply.value("success", false))
      EXPECT_EQ(app.last_auto_charge_time, t0);
  }
}

// The reason of a payment that the backend refused with an error status: its payload when the
// body carries one, else the error itself; a card that cannot be checked says why.
TEST_F(Balance, FailedPaymentReasons) {
  app.app_config = {
      {"balance", {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}}}};
  struct Case {
    const char* name;
    std::vector<Json> docs;
    int status;
    Json body;
    std::string line_start;
  };
  const std::string failed = "\nAutomatic payment of $10.00 was unsuccessful: ";
  // Where the reason is the error's own text, the row pins just the fixed start of the line. The
  // last row fails on its second billing read, which is the card check, so its successful function
  // reply is not used.
  const std::vector<Case> cases = {
      {"payload of an error status",
       {billing({{"doubleValue", 1.0}})},
       402,
       Json{{"success", false}, {"payload", "Card expired."}},
       failed + "Card expired."},
      {"error status without a payload", {billing({{"doubleValue", 1.0}})}, 503, "busy", failed},
      {"card check unreadable",
       {billing({{"doubleValue", 1.0}}), Json(500)},
       200,
       Json{{"success", true}},
       failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs_ = c.docs;
    // The status has to be set before set_function_reply(), which is the call that sends it to the
    // emulator.
    function_status_ = c.status;
    set_function_reply(c.body);
    app.styled.clear();
    app.last_auto_charge_time.reset();
    // The balance of $1.00 is above the $0.50 minimum, so a failed charge still lets the work go
    // on.
    EXPECT_EQ(rt::run_until_complete(bal::balance_gate(app)), bal::Gate::GO_ON);
    // The first line announces the attempt and the second reports its failure; the test stops here
    // if the second does not exist, because it is indexed next.
    ASSERT_EQ(app.styled.size(), 2u);
    const std::string line = app.styled[1].plain();
    EXPECT_EQ(line.rfind(c.line_start, 0), 0u) << line;
    // Something has to follow the fixed start, so a bare "unsuccessful: " fails. The checks after
    // it want one closing full stop, also when the reason brings its own, as in "Card expired.".
    EXPECT_GT(line.size(), failed.size()) << line;
    EXPECT_EQ(line.back(), '.') << line;
    EXPECT_EQ(line.find(".."), std::string::npos) << line;
  }
}

TEST_F(Balance, GateSettings) {
  // Section missing: automatic top-up off, defaults for the amounts.
  set_docs({billing({{"doubleValue", 1.0}})});
  // With top-up off, $1.00 passes because it is above the $0.50 minimum, and no payment is asked
  // for.
  app.app_config = Json::object();
  EXPECT_TRUE(rt::run_until_complete(bal::ensure_balance(app)));
  EXPECT_EQ(payments(), 0);
  // A charge below MIN_CHARGE is raised to it.
  app.app_config = {
      {"balance", {{"auto_charge", true}, {"charge_amount", 1}, {"trigger_balance", 2}}}};
  // A refused payment keeps the printed lines to two, the attempt and the failure, and leaves the
  // charge time unset.
  set_function_reply({{"success", false}});
  EXPECT_TRUE(rt::run_until_complete(bal::ensure_balance(app)));
  ASSERT_EQ(app.styled.size(), 2u);
  EXPECT_NE(app.styled[0].plain().find("top-up of $5.00..."), std::string::npos);
  // The raised amount also reaches the backend: a setting of 1 is sent as 5.0, matching the
  // announced $5.00.
  EXPECT_EQ(function_calls().back().at("plaintext"), R"({"user_id":"u1","amount":5.0})");
  // Not finite or not a number: an error naming the key, and no charge.
  for (const Json& bad : {Json("10"), Json(nullptr)}) {
    app.app_config = {{"balance", {{"auto_charge", true}, {"charge_amount", bad}}}};
    // Clears the payment made by the refused charge above, which would otherwise make the count
    // below 1.
    emulator().clear_requests();
    try {
      rt::run_until_complete(bal::ensure_balance(app));
      // Reached when the gate accepts the bad amount; the test then fails even though nothing was
      // thrown.
      ADD_FAILURE();
    } catch (const rt::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("charge_amount"), std::string::npos);
    }
    EXPECT_EQ(payments(), 0);
  }
}

// Two gate runs on one loop see the same low balance, and a single charge has to serve both.
TEST_F(Balance, OverlappingGateRunsChargeOnce) {
  using namespace std::chrono;
  // The first two billing reads say $1.00 and later ones $11.00, so the balance looks topped up
  // once those two have been used.
  set_docs({billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 1.0}}),
            billing({{"doubleValue", 11.0}})});
  app.app_config = {
      {"balance", {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}}}};
  // The 50 ms delay keeps the first payment in flight while the second run is active; with an
  // instant answer the runs might not overlap.
  set_function_reply({{"success", true}}, 50);
  // The app comes in as a parameter and the lambda captures nothing, so the coroutine does not
  // depend on the lambda object after it suspends.
  auto both = [](velkor::env::App& app) -> rt::Async<std::vector<bool>> {
    std::vector<rt::Async<bool>> runs;
    runs.push_back(bal::ensure_balance(app));
    runs.push_back(bal::ensure_balance(app));
    co_return co_await rt::gather(std::move(runs));
  };
  const auto results = rt::run_until_complete(both(app));
  // The run that did not pay passes as well; it is not refused for finding a charge under way.
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_EQ(payments(), 1);
}
