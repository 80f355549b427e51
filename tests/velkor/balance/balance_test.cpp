// The credit account over real HTTP against the scripted backend: balance reads, saved card,
// payments, redemption, the debit, and every row of the gate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "velkor/balance.hpp"
#include "velkor/env.hpp"
#include "velkor/firebase.hpp"
#include "velkor/firebase/stub_backend.hpp"

namespace bal = velkor::balance;
namespace rt = velkor::platform::runtime;
namespace tui = velkor::platform::tui;
using Json = nlohmann::ordered_json;
using velkor::testing::StubBackend;

namespace {

std::string token(std::int64_t exp) {
  return StubBackend::id_token(exp);
}

// One span: its text and the style name it was given ("" for none).
using SpanList = std::vector<std::pair<std::string, std::string>>;

// Turns a styled text into a flat list of runs that a test can compare as plain strings. Unstyled
// stretches between spans get "" as their style: "abcdef" with one red span from 2 to 4 gives
// {"ab", ""}, {"cd", "red"}, {"ef", ""}. It expects the spans in order and without overlap, since
// `at` moves forward from one span's end to the next.
SpanList spans_of(const tui::StyledText& t) {
  SpanList out;
  // Span offsets count code points, so the text is cut as UTF-32 and encoded afterwards. Cutting
  // the UTF-8 form at the same offsets would go wrong after the first non-ASCII character.
  const std::u32string& cps = t.code_points();
  // Without spans the result is one pair even when the text is empty, whereas the loop below
  // leaves empty gaps out.
  if (t.spans().empty()) return {{velkor::platform::text::encode_utf8(cps), ""}};
  std::size_t at = 0;
  // A style has no name to read back, so it is compared with the parsed form of the three colours
  // these tests expect. Another style becomes "?", which matches no expected row and so shows up
  // as a failure.
  auto style_name = [](const tui::Style& s) -> std::string {
    for (const char* n : {"red", "green", "yellow"}) {
      if (s == tui::parse_style(n)) return n;
    }
    return "?";
  };
  for (const auto& span : t.spans()) {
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

// Builds a billing document in Firestore's typed-value form. Absent and empty are different cases
// here: a null pointer leaves the field out, while "" writes a field that holds an empty string. A
// null balance_value likewise leaves out the balance.
Json billing(const Json& balance_value, const char* customer = "cus_1",
             const char* method = "pm_1") {
  Json fields = Json::object();
  if (!balance_value.is_null()) fields["balance"] = balance_value;
  if (customer) fields["stripe_customer_id"] = {{"stringValue", customer}};
  if (method) fields["stripe_payment_method_id"] = {{"stringValue", method}};
  return {{"name", "x"}, {"fields", fields}};
}

class Balance : public ::testing::Test {
 protected:
  void SetUp() override {
    app.firebase_id_token = token(4000000000);
    app.firebase_refresh_token = "r";
    app.user_id = "u1";
    // A test that needs other replies calls backend.on again and may still fall back on answer()
    // for the rest.
    backend.on([this](const StubBackend::Record& r) { return answer(r); });
  }
  // The gate test installs a clock that reads one of its local variables by reference. Taking it
  // out here keeps a later test from calling it after that local is gone.
  void TearDown() override { bal::detail::set_utc_clock({}); }

  // The backend: billing reads from `doc` (one answer per read, the last repeats), payments from
  // `paid`.
  StubBackend::Reply answer(const StubBackend::Record& r) {
    // Requests may be handled at the same time when two gate runs overlap, and both the read queue
    // and the payment counter change here.
    std::lock_guard lock(mutex);
    const std::string& t = r.request.target;
    // Counts payment requests, not successful payments: a reply with success false still raises
    // the counter, which is why gate rows 9 and 10 expect 1.
    if (t.find("/functions/") == 0) {
      ++payments;
      return StubBackend::json(200, function_reply);
    }
    if (r.request.method == "GET") {
      // With {A, B} queued the reads get A, B, B and so on. The last entry stays in place, so a
      // test need not know exactly how many reads follow it. The queue must hold at least one
      // entry.
      Json d = docs.front();
      if (docs.size() > 1) docs.erase(docs.begin());
      // A bare number in the queue stands for a failed read with that HTTP status: Json(404) is
      // answered with status 404 and {"error":{"code":404}}.
      if (d.is_number()) return StubBackend::json(d.get<int>(), {{"error", {{"code", d}}}});
      return StubBackend::json(200, d);
    }
    // What is neither a function call nor a read, such as the balance write or the transaction
    // record, is accepted with an empty object.
    return StubBackend::json(200, Json::object());
  }

  std::vector<SpanList> printed() const {
    std::vector<SpanList> out;
    for (const auto& s : app.styled) out.push_back(spans_of(s));
    return out;
  }

  StubBackend backend;
  velkor::testing::FakeApp app;
  // Declared after app because it refers to it, so it is also destroyed first. ensure_balance()
  // takes no arguments and reaches the test's app through this.
  velkor::testing::ScopedApp scoped{app};
  std::mutex mutex;
  // By default the user has plenty of credit and a saved card, so a test overrides just the part
  // it is about.
  std::vector<Json> docs{billing({{"doubleValue", 100.0}})};
  Json function_reply = {{"success", true}};
  int payments = 0;
};

}  // namespace

TEST_F(Balance, ReadsTheBalanceForms) {
  struct Case {
    Json doc;
    std::optional<double> expected;
    std::string log;
  };
  // Integers arrive as strings, so "12" has to be converted to 12.0. When both number forms are
  // present the integer wins, giving 7.0 and not 3.5. The remaining rows show that a missing
  // field, an HTTP error and an unparsable number end as an empty result with a log line, not as
  // an exception.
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
    docs = {c.doc};
    // A new capture for each row, so that a message logged by an earlier row cannot satisfy this
    // one.
    velkor::testing::LogCapture logs;
    EXPECT_EQ(rt::run_until_complete(bal::get_user_balance(app.user_id, app.firebase_id_token)),
              c.expected)
        << c.doc.dump();
    if (!c.log.empty()) EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
  }
  EXPECT_EQ(rt::run_until_complete(bal::get_user_balance(std::nullopt, app.firebase_id_token)),
            std::nullopt);
}

TEST_F(Balance, SavedCardAndPayments) {
  struct Case {
    const char* customer;
    const char* method;
    bool expected;
  };
  // Surrounding white space is ignored and the prefix alone is enough, so "cus_" with "pm_"
  // passes. The prefix is case-sensitive, and both ids must be present: an empty or absent one
  // means no saved card.
  const std::vector<Case> cases = {
      {" cus_1 ", "\tpm_1\n", true}, {"cus_", "pm_", true},    {"CUS_1", "pm_1", false},
      {"cus_1", "", false},          {nullptr, "pm_1", false}, {"cus_1", nullptr, false},
  };
  for (const auto& c : cases) {
    docs = {billing({{"doubleValue", 1.0}}, c.customer, c.method)};
    EXPECT_EQ(
        rt::run_until_complete(bal::payment_details_provided(app.user_id, app.firebase_id_token)),
        c.expected)
        << (c.customer ? c.customer : "-") << (c.method ? c.method : "-");
  }
  // A billing document that cannot be read counts as having no card.
  docs = {Json(404)};
  EXPECT_FALSE(
      rt::run_until_complete(bal::payment_details_provided(app.user_id, app.firebase_id_token)));

  // Without a saved card the payment is turned down before the payment function is called, hence
  // the counter staying at 0.
  docs = {billing({{"doubleValue", 1.0}}, "cus_1", "")};
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  EXPECT_EQ(payments, 0);
  docs = {billing({{"doubleValue", 1.0}})};
  // Success has to be the JSON boolean true; the string "true" is a failed payment.
  function_reply = {{"success", "true"}};
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  function_reply = {{"success", true}};
  EXPECT_TRUE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  // A reply that is not an object is a failed payment too, and does not throw.
  function_reply = Json::array();
  EXPECT_FALSE(rt::run_until_complete(bal::take_payment(app.user_id, app.firebase_id_token, 10)));
  const auto recs = backend.records();
  // The integer amount is sent as 10. The gate sends its amount as a floating-point number, which
  // is why the same body reads 5.0 in GateSettings.
  EXPECT_EQ(recs.back().plaintext, R"({"user_id":"u1","amount":10})");
}

TEST_F(Balance, Redemption) {
  using R = bal::Redemption;
  struct Case {
    StubBackend::Reply reply;
    R expected;
    std::string log;
  };
  const std::string code = "ABCD-EFGH-1234";
  // The payload has two roles: on success it may carry the new balance, where "25" becomes 25.0,
  // and on failure it is the error message, with a map printed as {'a': 1}. For an HTTP error the
  // text depends on the body: a JSON object without payload gives "HTTP Error 400", an empty body
  // gives "Unknown redemption error", and other text is quoted as it came.
  const std::vector<Case> cases = {
      {StubBackend::json(200, {{"success", true}}), R{true, std::nullopt, std::nullopt},
       "[INFO] Successfully redeemed code '***1234' for user u1. New balance: None"},
      {StubBackend::json(200, {{"success", true}, {"payload", {{"balance", "25"}}}}),
       R{true, std::nullopt, 25.0}, "New balance: 25.0"},
      {StubBackend::json(200, {{"success", false}}),
       R{false, "Credit redemption failed.", std::nullopt},
       "[WARNING] Credit redemption failed for user u1 with code '***1234': Credit redemption "
       "failed."},
      {StubBackend::json(200, {{"success", 0}, {"payload", "Code already used"}}),
       R{false, "Code already used", std::nullopt}, "Code already used"},
      {StubBackend::json(200, {{"success", false}, {"payload", {{"a", 1}}}}),
       R{false, "{'a': 1}", std::nullopt}, ""},
      {StubBackend::json(400, {{"payload", "Bad code"}}), R{false, "Bad code", std::nullopt},
       "[ERROR] Credit redemption failed for user u1 with code '***1234'. HTTP Error: Bad code"},
      {StubBackend::json(400, Json::object()), R{false, "HTTP Error 400", std::nullopt},
       "HTTP Error: HTTP Error 400"},
      {StubBackend::raw(400, ""),
       R{false, "HTTP error 400: Unknown redemption error", std::nullopt}, ""},
      {StubBackend::raw(502, "oops"), R{false, "HTTP error 502: oops", std::nullopt}, ""},
      {StubBackend::json(200, Json::array()),
       R{false,
         "An unexpected error occurred during credit redemption: The redemption reply is not a map",
         std::nullopt},
       "Unexpected Error: An unexpected error occurred during credit redemption"},
  };
  for (const auto& c : cases) {
    // The handler keeps a reference to the row. That holds beyond the loop as well, because the
    // row lives in `cases` until the test ends.
    backend.on([&c](const auto&) { return c.reply; });
    velkor::testing::LogCapture logs;
    EXPECT_EQ(rt::run_until_complete(bal::attempt_code_redemption(app, code)), c.expected)
        << c.reply.body;
    if (!c.log.empty()) EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    // The log may show the last four characters, as in '***1234', but not the complete code,
    // whatever the outcome.
    EXPECT_EQ(logs.text().find(code), std::string::npos);
  }
  // The request carries the code whole.
  EXPECT_EQ(backend.records().back().plaintext,
            R"({"user_id":"u1","credit_code":"ABCD-EFGH-1234"})");
  // A missing token is reported through error_message like other failures, so callers need no
  // separate catch for it.
  app.firebase_id_token.reset();
  EXPECT_EQ(rt::run_until_complete(bal::attempt_code_redemption(app, code)).error_message,
            "An unexpected error occurred during credit redemption: Authentication token requested "
            "but not available.");
}

// The debit is three requests in a fixed order: read the billing document, write the new balance,
// add a transaction record. The balance may go below zero, here 1.0 - 2.5 = -1.5.
TEST_F(Balance, DebitWritesBalanceAndTransaction) {
  docs = {billing({{"doubleValue", 1.0}})};
  EXPECT_EQ(
      rt::run_until_complete(bal::update_user_balance(app.user_id, app.firebase_id_token, 2.5)),
      -1.5);
  auto recs = backend.records();
  // Fatal if it fails, because the lines below index the second and third record.
  ASSERT_EQ(recs.size(), 3u);
  // The update mask limits the write to the balance. Without it Firestore would replace the whole
  // document, and the saved card ids would be lost.
  EXPECT_EQ(recs[1].request.target,
            StubBackend::documents() + "/billing/u1?updateMask.fieldPaths=balance");
  EXPECT_EQ(recs[1].request.body, R"({"fields":{"balance":{"doubleValue":-1.5}}})");
  // Just the fixed start of the document id is compared; the rest is left open.
  EXPECT_EQ(
      recs[2].request.target.find(StubBackend::documents() + "/transactions?documentId=debit_u1_"),
      0u);
  const Json tx = velkor::platform::text::loads(recs[2].request.body).at("fields");
  // A debit is recorded with a negative value, next to the balance that results from it.
  EXPECT_EQ(tx.at("value"), Json({{"doubleValue", -2.5}}));
  EXPECT_EQ(tx.at("balance"), Json({{"doubleValue", -1.5}}));
  EXPECT_EQ(tx.at("type"), Json({{"stringValue", "debit"}}));
  // A refused transaction record gives the balance read before.
  backend.on([&](const StubBackend::Record& r) {
    // Of the three requests the transaction record is the one sent as POST, so the read and the
    // balance write still succeed before this refusal.
    if (r.request.method == "POST") return StubBackend::json(403, Json::object());
    return answer(r);
  });
  EXPECT_EQ(
      rt::run_until_complete(bal::update_user_balance(app.user_id, app.firebase_id_token, 2.5)),
      1.0);
}

// Runs ensure_balance() once for each row with fresh state and compares the printed messages with
// their colours, the decision and the number of payment requests.
TEST_F(Balance, GateDecisionTable) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point{seconds(1700000000)};
  // A fixed clock makes the minutes in the cool-down messages exact and lets the recorded charge
  // time be compared with ==.
  bal::detail::set_utc_clock([&] { return t0; });
  const Json on = {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}};
  const Json off = {{"auto_charge", false}, {"charge_amount", 10}, {"trigger_balance", 2}};
  const SpanList m9 = {
      {"\nYour balance ($1.00) is below the trigger amount ($2.00). Attempting automatic top-up of "
       "$10.00...",
       "yellow"}};
  const SpanList m9_low = {
      {"\nYour balance ($0.25) is below the trigger amount ($2.00). Attempting automatic top-up of "
       "$10.00...",
       "yellow"}};
  const SpanList m12 = {{"\nAutomatic payment of $10.00 was unsuccessful.", "red"}};
  struct Case {
    std::string name;
    // A charge reads the document more than once: for the gate, again before the payment, and
    // again for the new balance. Row 8 therefore queues 1.0, 1.0 and 500 so that just the last
    // read fails. Row 7 can queue two entries because 11.0 repeats.
    std::vector<Json> docs;
    Json config;
    // Row 5 uses 600 s, so 10.0 minutes have passed and 50.0 remain. Row 6 uses 3599 s: 59.98
    // minutes rounds to 60.0 and the remainder to 0.0, yet the cool-down still holds. Row 7 uses
    // 3600 s, and the charge goes through.
    std::optional<double> since;  // seconds since the last automatic payment
    Json reply;
    std::vector<SpanList> messages;
    // The decision follows the $0.50 minimum, not the success of the charge: after a failed
    // payment row 9 still passes with $1.00, while row 10 is refused with $0.25.
    bool result;
    int payments;
  };
  // Both limits are compared as "below". In row 2 a balance of 2.00 equals the trigger, so nothing
  // is printed or charged. Rows 3 and 4 have automatic charging off: $1.00 passes silently,
  // although it is under the trigger, and $0.25 is refused.
  const std::vector<Case> cases = {
      {"1",
       {Json(404)},
       on,
       {},
       {},
       {{{"\nUnable to retrieve your current balance. Please check your connection or try again "
          "later.",
          "red"}}},
       false,
       0},
      {"2", {billing({{"doubleValue", 2.0}})}, on, {}, {}, {}, true, 0},
      {"3", {billing({{"doubleValue", 1.0}})}, off, {}, {}, {}, true, 0},
      {"4",
       {billing({{"doubleValue", 0.25}})},
       off,
       {},
       {},
       {{{"\nYour balance (", ""},
         {"$0.25", "red"},
         {") is below the minimum threshold (", ""},
         {"$0.50", "green"},
         {"). Auto-charge is disabled. Use /add-funds to add credit.", ""}}},
       false,
       0},
      {"5",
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
       true,
       0},
      {"6",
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
       false,
       0},
      {"7 (cool-down over at exactly MIN_CHARGE_TIME)",
       {billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 11.0}})},
       on,
       3600.0,
       {{"success", true}},
       {m9, {{"\nAutomatic payment successful! Your new balance is ", ""}, {"$11.00", "green"}}},
       true,
       1},
      {"8",
       {billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 1.0}}), Json(500)},
       on,
       {},
       {{"success", true}},
       {m9,
        {{"\nAutomatic payment successful! Unable to fetch updated balance immediately.",
          "green"}}},
       true,
       1},
      {"9", {billing({{"doubleValue", 1.0}})}, on, {}, {{"success", false}}, {m9, m12}, true, 1},
      {"10",
       {billing({{"doubleValue", 0.25}})},
       on,
       {},
       {{"success", false}},
       {m9_low,
        m12,
        {{"Your balance (", ""},
         {"$0.25", "red"},
         {") remains below the minimum threshold (", ""},
         {"$0.50", "green"},
         {"). Please use /add-funds.", ""}}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs = c.docs;
    function_reply = c.reply;
    payments = 0;
    // printed() returns whatever has gathered in the app, so the messages of the previous row must
    // go first.
    app.styled.clear();
    app.app_config = {{"balance", c.config}};
    // The previous row may have set this through a successful charge; left in place, it would
    // start a cool-down in a row that expects none.
    app.last_auto_charge_time.reset();
    if (c.since)
      app.last_auto_charge_time =
          t0 - duration_cast<system_clock::duration>(duration<double>(*c.since));
    EXPECT_EQ(rt::run_until_complete(bal::ensure_balance()), c.result);
    EXPECT_EQ(printed(), c.messages);
    EXPECT_EQ(payments, c.payments);
    // The payment count is tested first for a reason: rows without a charge leave the reply null,
    // and value() throws on a null.
    if (c.payments == 1 && c.reply.value("success", false))
      EXPECT_EQ(app.last_auto_charge_time, t0);
  }
}

TEST_F(Balance, GateSettings) {
  // Section missing: automatic top-up off, defaults for the amounts.
  docs = {billing({{"doubleValue", 1.0}})};
  app.app_config = Json::object();
  // With charging off, $1.00 is over the minimum and the gate lets it pass without a payment.
  EXPECT_TRUE(rt::run_until_complete(bal::ensure_balance()));
  EXPECT_EQ(payments, 0);
  // A charge below MIN_CHARGE is raised to it.
  app.app_config = {
      {"balance", {{"auto_charge", true}, {"charge_amount", 1}, {"trigger_balance", 2}}}};
  function_reply = {{"success", false}};
  EXPECT_TRUE(rt::run_until_complete(bal::ensure_balance()));
  // styled is not cleared between the two runs, so two messages, the attempt and its failure, also
  // mean that the first run printed nothing. The check is fatal because the next line indexes the
  // list.
  ASSERT_EQ(app.styled.size(), 2u);
  EXPECT_NE(app.styled[0].plain().find("top-up of $5.00..."), std::string::npos);
  // The raised amount is what is sent, not just what is shown: a configured 1 goes out as 5.0.
  EXPECT_EQ(backend.records().back().plaintext, R"({"user_id":"u1","amount":5.0})");
  // Not finite or not a number: an error naming the key, and no charge.
  for (const Json& bad : {Json("10"), Json(nullptr)}) {
    // The string "10" looks like a number but is rejected just as null is; there is no conversion
    // for this setting.
    app.app_config = {{"balance", {{"auto_charge", true}, {"charge_amount", bad}}}};
    payments = 0;
    try {
      rt::run_until_complete(bal::ensure_balance());
      ADD_FAILURE();
    } catch (const rt::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("charge_amount"), std::string::npos);
    }
    EXPECT_EQ(payments, 0);
  }
}

TEST_F(Balance, OverlappingGateRunsChargeOnce) {
  using namespace std::chrono;
  // Both runs can find $1.00, below the trigger of $2.00, before the payment is through. Reads
  // after the second get $11.00.
  docs = {billing({{"doubleValue", 1.0}}), billing({{"doubleValue", 1.0}}),
          billing({{"doubleValue", 11.0}})};
  app.app_config = {
      {"balance", {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}}}};
  backend.on([this](const StubBackend::Record& r) {
    // Holds the payment open for 50 ms so that the second run has time to reach the gate
    // meanwhile. The sleep comes before answer() takes the mutex, so billing reads are not held up
    // by it.
    if (r.request.target.find("/functions/") == 0) std::this_thread::sleep_for(milliseconds(50));
    return answer(r);
  });
  // Both runs are created before either is awaited to its end, and gather returns their results in
  // the order they were added.
  auto both = []() -> rt::Async<std::vector<bool>> {
    std::vector<rt::Async<bool>> runs;
    runs.push_back(bal::ensure_balance());
    runs.push_back(bal::ensure_balance());
    co_return co_await rt::gather(std::move(runs));
  };
  const auto results = rt::run_until_complete(both());
  // The run that does not charge must also pass, not be refused because a payment is under way.
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_EQ(payments, 1);
}
