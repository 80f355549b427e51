// The backend client against the in-process backend emulator over HTTP on 127.0.0.1: sealed
// calls, token refresh, identity calls, documents, registration, time-outs and cancellation.
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"

namespace fb = velkor::firebase;
namespace rt = velkor::platform::runtime;
using Json = fb::Json;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::script_reply;

namespace {

// Set in the environment for the whole suite; the identity and token addresses must carry it as
// their key parameter, and printed failures must not show it.
const char* API_KEY = "test-api-key";

// The headers of a record, in order, as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> headers_of(const Json& record) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : record.at("headers")) out.emplace_back(h.at(0), h.at(1));
  return out;
}

// Names match in any letter case and the first match wins, so a repeated header goes unnoticed
// here. An absent header gives nullopt, which the tests tell apart from an empty value.
std::optional<std::string> header(const Json& record, const std::string& name) {
  for (const auto& [n, v] : headers_of(record))
    if (velkor::platform::text::lower(n) == velkor::platform::text::lower(name)) return v;
  return std::nullopt;
}

// Gives each test a signed-in user u1 that the emulator and the fake app agree on, an empty
// request log and a wall clock the test can move. Tests make calls through the client, then read
// back what the emulator recorded, so the number and order of requests are part of what they
// check.
class FirebaseEmulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VELKOR_FIREBASE_API_KEY", API_KEY, 1);
    velkor::testing::use_emulator();
  }
  void SetUp() override {
    velkor::testing::reset_emulator();
    auto& emu = emulator();
    // The space and the slash in the refresh token are there to show form encoding: the refresh
    // test expects it in the body as r+%2F1.
    Json user = emu.add_user({{"uid", "u1"}, {"email", "a@b.c"}, {"refresh_token", "r /1"}});
    token = user.at("id_token");
    expires_at = user.at("expires_at").get<double>();
    velkor::testing::set_id_token(app, token);
    velkor::testing::set_refresh_token(app, "r /1");
    velkor::testing::set_user_id(app, "u1");
    velkor::testing::set_user_email(app, "a@b.c");
    // The stored balance of 1.5 is the starting point for the payment test, and the customer id is
    // read back by the document test.
    emu.put_document("billing/u1", {{"fields",
                                     {{"user_id", {{"stringValue", "u1"}}},
                                      {"balance", {{"doubleValue", 1.5}}},
                                      {"stripe_customer_id", {{"stringValue", "cus_1"}}},
                                      {"stripe_payment_method_id", {{"stringValue", "pm_1"}}}}}});
    // A wall clock well before the token's expiry, so no call refreshes unless a test says so.
    now = expires_at - 3000;
    // The lambda reads now at each call, so a test moves time by assigning to now and need not
    // install the clock again.
    fb::detail::set_wall_clock([this] { return now; });
  }
  // The clock captures this fixture, so it has to be dropped before the fixture is destroyed;
  // otherwise later calls would read a dead object.
  void TearDown() override { fb::detail::set_wall_clock({}); }

  // "/v1/projects/<id>/databases/(default)/documents"
  static std::string documents() {
    const std::string base = fb::get_firestore_base_url();
    return base.substr(base.find("/v1/"));
  }

  std::string token;
  double expires_at = 0;
  double now = 0;
  velkor::testing::FakeApp app;
  // Declared after app because it is built from it; members are destroyed in reverse order, so it
  // also goes before app does.
  velkor::testing::ScopedApp scoped{app};
};

// Four calls are made first and their records checked afterwards by index: integer amount,
// floating amount with non-ASCII text, empty payload with a token, and empty payload without one.
TEST_F(FirebaseEmulator, SealedCallHeadersBodyAndPlaintext) {
  Json payload = Json::object();
  payload["user_id"] = "u1";
  payload["amount"] = 10;
  const Json reply = rt::run_until_complete(fb::trigger_function("take_payment", payload, true));
  EXPECT_EQ(reply.at("success"), true);
  // The stored 1.5 plus the amount of 10 gives 11.5, which shows that the emulator opened the
  // sealed body and read its number.
  EXPECT_DOUBLE_EQ(reply.at("payload").at("balance").get<double>(), 11.5);
  // The same value as a double: it must arrive as 10.0 where the integer arrived as 10, and keep
  // its place between user_id and note.
  payload["amount"] = 10.0;
  payload["note"] = "\xc3\xa9";
  rt::run_until_complete(
      fb::trigger_function("take_payment", payload, fb::TriggerOptions{.use_auth_token = true}));
  rt::run_until_complete(fb::trigger_function("sync_emails", Json::object(), true));
  rt::run_until_complete(fb::trigger_function("analytics", Json::object()));

  const Json recs = emulator_requests("functions.*");
  ASSERT_EQ(recs.size(), 4u);
  const Json& r = recs.at(0);
  EXPECT_EQ(r.at("method"), "POST");
  EXPECT_EQ(r.at("target"), "/functions/" + velkor::env::API_VERSION() + "_take_payment");
  std::vector<std::string> names;
  // Collects the three names in the order received, in their exact spelling and with repeats, so a
  // swapped, re-cased or doubled header fails the comparison that follows. The lookup through
  // header() would miss all of these.
  for (const auto& [n, v] : headers_of(r)) {
    if (n == velkor::env::AUTH_HEADER_NAME() || n == "Authorization" ||
        n == velkor::env::ENCRYPTION_HEADER_NAME())
      names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{velkor::env::AUTH_HEADER_NAME(), "Authorization",
                                             velkor::env::ENCRYPTION_HEADER_NAME()}));
  EXPECT_EQ(header(r, velkor::env::AUTH_HEADER_NAME()), velkor::env::ENCRYPTED_AUTH_KEY());
  EXPECT_EQ(header(r, "Authorization"), "Bearer " + token);
  EXPECT_EQ(header(r, velkor::env::ENCRYPTION_HEADER_NAME()), "true");
  // A sealed body is sent without a Content-Type, unlike the plain body in the next test.
  EXPECT_TRUE(r.at("content_type").is_null());
  EXPECT_EQ(r.at("bearer_user"), "u1");
  EXPECT_EQ(r.at("plaintext"), R"({"user_id":"u1","amount":10})");
  EXPECT_EQ(recs.at(1).at("plaintext"), R"({"user_id":"u1","amount":10.0,"note":"\u00e9"})");
  EXPECT_EQ(recs.at(2).at("plaintext"), "{}");
  // Two bytes of plaintext plus 48 bytes of sealing overhead make 50, and Base64 turns 50 bytes
  // into 17 groups of 4, which is 68 characters.
  EXPECT_EQ(recs.at(2).at("body").get<std::string>().size(), 68u);
  // The app holds a token during this call too; it is left out because the call did not ask for
  // it.
  EXPECT_FALSE(header(recs.at(3), "Authorization").has_value());
  // Every call had a connection of its own.
  std::set<std::uint64_t> connections;
  // A set drops repeated ids, so its size equals the number of requests only if no connection was
  // used twice.
  for (const auto& rec : emulator_requests())
    connections.insert(rec.at("connection").get<std::uint64_t>());
  EXPECT_EQ(connections.size(), emulator_requests().size());
}

TEST_F(FirebaseEmulator, AdditionalHeadersAndPlainBody) {
  script_reply("functions.f", 200, {{"success", true}}, 0);
  Json payload = {{"a", 1}};
  // Three kinds of clash with the client's own headers: the caller's authorization is the one
  // found although its name is in lower case, the attempt to switch the encryption header to false
  // has no effect, and an unrelated header passes through.
  velkor::platform::net::Headers extra{{"authorization", "Bearer other"},
                                       {velkor::env::ENCRYPTION_HEADER_NAME(), "false"},
                                       {"X-Extra", "1"}};
  rt::run_until_complete(fb::trigger_function("f", payload, true, extra));
  // No token, no extra headers, a limit of 5 seconds, and false for encryption: the body then goes
  // out as readable JSON and the encryption header is absent.
  rt::run_until_complete(fb::trigger_function("f", payload, false, std::nullopt, 5, false));
  const Json recs = emulator_requests("functions.f");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(header(recs[0], "Authorization"), "Bearer other");
  EXPECT_EQ(header(recs[0], velkor::env::ENCRYPTION_HEADER_NAME()), "true");
  EXPECT_EQ(header(recs[0], "X-Extra"), "1");
  EXPECT_EQ(recs[0].at("plaintext"), R"({"a":1})");
  EXPECT_FALSE(header(recs[1], velkor::env::ENCRYPTION_HEADER_NAME()).has_value());
  // Compared after parsing, so the spacing of the plain body is left open.
  EXPECT_EQ(velkor::platform::text::loads(recs[1].at("body").get<std::string>()), payload);
  // A substring search, so that a charset after the media type would still be accepted.
  EXPECT_NE(recs[1].at("content_type").get<std::string>().find("application/json"),
            std::string::npos);
}

TEST_F(FirebaseEmulator, MissingTokenAndBadKeySendNothing) {
  // Runs a call that needs a token and demands this exact error; a call that returns normally is
  // reported as a failure.
  auto missing = [&] {
    try {
      rt::run_until_complete(fb::trigger_function("sync_emails", Json::object(), true));
      ADD_FAILURE();
    } catch (const rt::Error& e) {
      EXPECT_STREQ(e.kind(), "Error");
      EXPECT_STREQ(e.what(), "Authentication token requested but not available.");
    }
  };
  // The refresh token is still held here, yet no request follows: a missing id token is not
  // replaced by way of a refresh.
  velkor::testing::set_id_token(app, std::nullopt);
  missing();
  EXPECT_EQ(emulator_requests().size(), 0u);
  // A refresh that fails clears the token: the call fails the same way after one refresh request.
  velkor::testing::set_id_token(app, token);
  velkor::testing::set_refresh_token(app, "unknown");
  // No lifetime is left, so the call has to refresh first, and the emulator does not know the
  // refresh token set above.
  now = expires_at;
  missing();
  const Json recs = emulator_requests();
  ASSERT_EQ(recs.size(), 1u);
  // The single record is the refresh itself; the function call was given up before it was sent.
  EXPECT_EQ(recs[0].at("route"), "token.refresh");

  // One byte short and one byte long. Keys of 31, 32 and 33 bytes all encode to 44 Base64
  // characters, so the check must count decoded bytes rather than text length.
  for (int bytes : {31, 33}) {
    SCOPED_TRACE(bytes);
    // Sized for the longer case, so that both lengths read inside the array.
    unsigned char raw[33] = {1};
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, raw, static_cast<std::size_t>(bytes),
                      sodium_base64_VARIANT_ORIGINAL);
    ::setenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", b64, 1);
    // The settings do not follow the environment by themselves, so each change of the variable
    // needs a reload before the next call.
    velkor::env::detail::reload_backend_settings();
    try {
      // Made without the token flag, because the token was cleared above and would otherwise cause
      // a different error before sealing.
      rt::run_until_complete(fb::trigger_function("sync_emails", Json::object()));
      ADD_FAILURE();
    } catch (const rt::Error& e) {
      EXPECT_STREQ(e.what(),
                   "Failed to encrypt request payload: Invalid server public key length; expected "
                   "32 bytes");
    }
  }
  // The compiled placeholder: 32 zero bytes.
  ::unsetenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64");
  velkor::env::detail::reload_backend_settings();
  EXPECT_EQ(velkor::env::SEALED_BOX_SERVER_PUBLIC_KEY_B64(), std::string(43, 'A') + "=");
  try {
    rt::run_until_complete(fb::trigger_function("sync_emails", Json::object()));
    ADD_FAILURE();
  } catch (const rt::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to encrypt request payload: Sealing to the server public key failed");
  }
  // The suite sets up its environment only once, so this test has to put back the key it removed;
  // later tests need sealed bodies that the emulator can open.
  velkor::testing::export_emulator_env();
  velkor::env::detail::reload_backend_settings();
  // Still only the refresh from before: none of the calls with a bad key reached the emulator.
  EXPECT_EQ(emulator_requests().size(), 1u);
}

// Each failure must surface as its own type: a bad status, an unreadable body under a good status,
// and a time-out. The final count of four requests for four calls shows that none was repeated.
TEST_F(FirebaseEmulator, StatusDecodingAndTimeOut) {
  script_reply("functions.f", 500, {{"success", false}});
  try {
    rt::run_until_complete(fb::trigger_function("f", Json::object()));
    ADD_FAILURE();
  } catch (const rt::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    // The message must not carry the query part of an address, which is where some backend
    // addresses hold the API key.
    EXPECT_EQ(std::string(e.what()).find("?"), std::string::npos);
  }
  EXPECT_EQ(emulator_requests().size(), 1u);  // no retry
  // A redirect is reported as a status error like the 500 and is not followed.
  script_reply("functions.f", 302, Json::object());
  EXPECT_THROW(rt::run_until_complete(fb::trigger_function("f", Json::object())),
               rt::HttpStatusError);
  script_reply("functions.f", 200, "");
  EXPECT_THROW(rt::run_until_complete(fb::trigger_function("f", Json::object())),
               velkor::platform::text::JsonDecodeError);
  // timeout_seconds bounds the whole exchange, and the connection is closed.
  script_reply("functions.f", 200, {{"success", true}}, 1, 5000);
  try {
    // The last argument is the limit of 0.2 seconds, far shorter than the scripted delay, so the
    // client has to give up first.
    rt::run_until_complete(fb::trigger_function("f", Json::object(), false, std::nullopt, 0.2));
    ADD_FAILURE();
  } catch (const rt::RequestError& e) {
    EXPECT_EQ(e.request_kind(), rt::RequestError::Kind::TIMEOUT);
  }
  EXPECT_EQ(emulator_requests().size(), 4u);
}

// A cancelled call raises Cancelled, which passes every guard of the callers.
TEST_F(FirebaseEmulator, CancellationPropagates) {
  for (const char* route : {"documents.get", "token.refresh"})
    emulator().add_rule({{"match", {{"route", route}}}, {"stall", true}});
  // Set inside the coroutine and checked after it has finished, hence declared outside and
  // captured by reference.
  bool document_cancelled = false;
  bool refresh_cancelled = false;
  now = expires_at;  // the next token check refreshes
  // The coroutine uses the captures of this temporary lambda. That works because
  // run_until_complete finishes it before the full expression ends and the lambda is destroyed.
  rt::run_until_complete([&]() -> rt::Async<void> {
    // The token is passed in directly, so this task stalls on the document request, while the
    // other stalls on the refresh.
    auto get = rt::spawn(fb::get_document("billing/u1", token));
    auto check = rt::spawn(fb::ensure_valid_token());
    // Cancelled only once both requests are held by the emulator, however slow the machine.
    for (int i = 0; i < 500 && emulator_requests().size() < 2; ++i) co_await rt::sleep(0.02);
    // The wait above ends after at most 500 naps of 0.02 seconds, about 10 seconds, so a request
    // that never arrives cannot hang the test.
    get.cancel();
    check.cancel();
    // Both tasks are awaited after both were cancelled, so neither is still running when the
    // coroutine returns.
    document_cancelled = co_await velkor::testing::ends_cancelled(get);
    refresh_cancelled = co_await velkor::testing::ends_cancelled(check);
  }());
  EXPECT_TRUE(document_cancelled);
  EXPECT_TRUE(refresh_cancelled);
  // A cancelled refresh is no failed refresh: nothing printed, nothing cleared.
  EXPECT_TRUE(app.prints.empty());
  EXPECT_EQ(app.firebase_id_token, token);
  EXPECT_EQ(app.firebase_refresh_token, "r /1");
  EXPECT_EQ(app.user_id, "u1");
  // The same two requests as before the cancellation: neither call was tried again.
  EXPECT_EQ(emulator_requests().size(), 2u);
  velkor::testing::reset_emulator();  // releases the held connections
}

TEST_F(FirebaseEmulator, TokenRefreshBoundaryAndFailure) {
  // Exactly 300 seconds left still counts as valid. At 299, checked next, the token is refreshed,
  // so the rule is less than 300 seconds.
  now = expires_at - 300;
  rt::run_until_complete(fb::ensure_valid_token());
  EXPECT_EQ(emulator_requests().size(), 0u);
  now = expires_at - 299;
  rt::run_until_complete(fb::ensure_valid_token());
  Json recs = emulator_requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("target"),
            "/securetoken.googleapis.com/v1/token?key=" + std::string(API_KEY));
  // Form encoding turns the space into + and the slash into %2F; a raw token could be misread by
  // the receiver.
  EXPECT_EQ(recs[0].at("body"), "grant_type=refresh_token&refresh_token=r+%2F1");
  EXPECT_EQ(recs[0].at("content_type"), "application/x-www-form-urlencoded");
  // An ASSERT rather than an EXPECT, because the optionals are dereferenced below.
  ASSERT_TRUE(app.firebase_id_token && app.firebase_refresh_token);
  EXPECT_NE(*app.firebase_id_token, token);
  EXPECT_EQ(app.user_id, "u1");  // never changed by a refresh
  // The refreshed token is one the emulator accepts.
  EXPECT_NO_THROW(rt::run_until_complete(fb::get_document("billing/u1", *app.firebase_id_token)));

  // An unreadable token refreshes; a refused refresh clears the session but keeps the e-mail.
  velkor::testing::set_id_token(app, "garbage");
  velkor::testing::set_refresh_token(app, "unknown-refresh-token");
  rt::run_until_complete(fb::ensure_valid_token());
  ASSERT_EQ(app.prints.size(), 1u);
  const std::string& text = app.prints[0].text;
  EXPECT_EQ(app.prints[0].style, "red");
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test.
  EXPECT_EQ(text.rfind("\nToken refresh failed: ", 0), 0u);
  EXPECT_NE(text.find("400"), std::string::npos);
  // The closing sentence, with its leading full stop and space, is 22 characters long.
  EXPECT_EQ(text.substr(text.size() - 22), ". Please log in again.");
  // The refresh address holds the key and its body the refresh token, so an error text built from
  // the request could reveal them. The printed line must show the status but no secret.
  EXPECT_EQ(text.find(API_KEY), std::string::npos);
  EXPECT_EQ(text.find("unknown-refresh-token"), std::string::npos);
  EXPECT_EQ(text.find("garbage"), std::string::npos);
  // True only if all three are empty: one value left behind would make the condition true and fail
  // the check.
  EXPECT_FALSE(app.firebase_id_token || app.user_id || app.firebase_refresh_token);
  EXPECT_EQ(app.user_email, "a@b.c");
  // One accepted and one refused refresh so far; the refusal was not retried.
  EXPECT_EQ(emulator_requests("token.refresh").size(), 2u);
  // Nothing held: nothing happens.
  rt::run_until_complete(fb::ensure_valid_token());
  EXPECT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(emulator_requests("token.refresh").size(), 2u);
}

TEST_F(FirebaseEmulator, DocumentRequestsAndValidation) {
  // The keys are deliberately not in alphabetical order, so the update mask below, balance before
  // b, shows that insertion order is kept.
  Json data = Json::object();
  data["balance"] = {{"doubleValue", 1.5}};
  data["b"] = {{"stringValue", "x"}};
  rt::run_until_complete(fb::create_document("users", std::string("u1"), data, token));
  // A missing id and an empty one must give the same address, without a documentId parameter,
  // which leaves the choice of id to the backend.
  rt::run_until_complete(fb::create_document("feedback", std::nullopt, data, token));
  rt::run_until_complete(fb::create_document("feedback", std::string(), data, token));
  const Json doc = rt::run_until_complete(fb::get_document("billing/u1", token));
  EXPECT_EQ(doc.at("fields").at("stripe_customer_id").at("stringValue"), "cus_1");
  // Overwrite and update both send PATCH. Without a mask the whole document is replaced; with one
  // updateMask.fieldPaths for each key, only those fields are touched.
  rt::run_until_complete(fb::overwrite_document("billing/u1", data, token));
  rt::run_until_complete(fb::update_document("billing/u1", data, token));
  rt::run_until_complete(fb::delete_document("billing/u1", token));
  const Json recs = emulator_requests();
  ASSERT_EQ(recs.size(), 7u);
  const std::string base = documents();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", base + "/users?documentId=u1"},
      {"POST", base + "/feedback"},
      {"POST", base + "/feedback"},
      {"GET", base + "/billing/u1"},
      {"PATCH", base + "/billing/u1"},
      {"PATCH", base + "/billing/u1?updateMask.fieldPaths=balance&updateMask.fieldPaths=b"},
      {"DELETE", base + "/billing/u1"},
  };
  std::set<std::uint64_t> connections;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].at("method"), expected[i].first);
    EXPECT_EQ(recs[i].at("target"), expected[i].second);
    EXPECT_EQ(recs[i].at("reply_status"), 200);
    EXPECT_EQ(header(recs[i], "Authorization"), "Bearer " + token);
    connections.insert(recs[i].at("connection").get<std::uint64_t>());
    // Index 3 is the GET and 6 the DELETE, the two requests without a body.
    if (i != 3 && i != 6) {
      EXPECT_EQ(velkor::platform::text::loads(recs[i].at("body").get<std::string>()),
                Json({{"fields", data}}));
      EXPECT_EQ(recs[i].at("content_type"), "application/json");
    } else {
      EXPECT_EQ(recs[i].at("body"), "");
    }
  }
  EXPECT_EQ(connections.size(), recs.size());
  EXPECT_FALSE(emulator().get_document("billing/u1"));
  EXPECT_THROW(rt::run_until_complete(fb::get_document("billing/u1", token)), rt::HttpStatusError);

  // Taken after the failed GET, so that the comparison at the end covers only the invalid calls.
  const std::size_t sent = emulator_requests().size();
  // Separators, escapes, dots, spaces and control characters could alter the request path, so each
  // is tried as a document id and as a collection name and must fail before a request is made.
  for (const std::string bad : {"a/b", "a?b", "a%b", "..", "a b", "a\x01", ""}) {
    SCOPED_TRACE(bad);
    // An empty id is left out for create_document, where it is valid and means that no id was
    // chosen.
    if (!bad.empty())
      EXPECT_THROW(rt::run_until_complete(fb::create_document("notes", bad, data, token)),
                   rt::ValueError);
    EXPECT_THROW(rt::run_until_complete(fb::get_document("notes/" + bad, token)), rt::ValueError);
    EXPECT_THROW(rt::run_until_complete(fb::create_document(bad, std::nullopt, data, token)),
                 rt::ValueError);
  }
  // With no fields there would be no mask, and the request would look just like an overwrite with
  // empty data; it is refused instead.
  EXPECT_THROW(rt::run_until_complete(fb::update_document("billing/u1", Json::object(), token)),
               rt::ValueError);
  // A collection without a document id is not a document path.
  EXPECT_THROW(rt::run_until_complete(fb::get_document("billing", token)), rt::ValueError);
  EXPECT_EQ(emulator_requests().size(), sent);
}

TEST_F(FirebaseEmulator, RegistrationWithoutEmailWritesNullValues) {
  const Json user = emulator().add_user({{"uid", "n1"}, {"email", "n@b.c"}});
  rt::run_until_complete(
      fb::register_new_user_in_firestore("n1", std::nullopt, user.at("id_token")));
  for (const char* doc : {"users/n1", "billing/n1"}) {
    SCOPED_TRACE(doc);
    // The field must be present with an explicit null value in both documents, not left out.
    EXPECT_EQ(emulator().get_document(doc)->at("fields").at("email"),
              Json({{"nullValue", nullptr}}));
  }
}

TEST_F(FirebaseEmulator, Registration) {
  // The fixture has already stored this record, and registration is about to create it.
  emulator().delete_document("billing/u1");
  rt::run_until_complete(fb::register_new_user_in_firestore("u1", "a@b.c", token));
  Json recs = emulator_requests();
  // One GET looks for the user, and its 404 leads to two POSTs, first the user record and then the
  // billing record.
  ASSERT_EQ(recs.size(), 3u);
  const std::string base = documents();
  EXPECT_EQ(recs[0].at("method"), "GET");
  EXPECT_EQ(recs[0].at("target"), base + "/users/u1");
  EXPECT_EQ(recs[0].at("reply_status"), 404);
  EXPECT_EQ(recs[1].at("target"), base + "/users?documentId=u1");
  EXPECT_EQ(recs[2].at("target"), base + "/billing?documentId=u1");
  const Json account = *emulator().get_document("users/u1");
  const Json fields = account.at("fields");
  EXPECT_EQ(fields.at("email"), Json({{"stringValue", "a@b.c"}}));
  EXPECT_EQ(fields.at("user_id"), Json({{"stringValue", "u1"}}));
  const std::string created = fields.at("created_at").at("timestampValue");
  // Date, T, time, point, three digits and Z: 10 + 1 + 8 + 1 + 3 + 1 = 24 characters.
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(created.back(), 'Z');
  std::vector<std::string> keys;
  // Read from the request body, since the order of the fields as sent is what is checked here.
  const Json sent =
      velkor::platform::text::loads(recs[1].at("body").get<std::string>()).at("fields");
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "user_id", "created_at"}));
  // Searched as text to pin the decimal point: the zero balance is written as 0.0, not 0.
  EXPECT_NE(recs[2].at("body").get<std::string>().find(R"("balance":{"doubleValue":0.0})"),
            std::string::npos);

  // A returning user sends no POST.
  try {
    rt::run_until_complete(fb::register_new_user_in_firestore("u1", "a@b.c", token));
    ADD_FAILURE();
  } catch (const rt::HttpStatusError&) {
    // This handler comes before the general one to single out a status error, which would mean
    // that the existing record was not recognised from the GET.
    ADD_FAILURE();
  } catch (const rt::Error& e) {
    EXPECT_STREQ(e.what(), "User already exists in Firestore.");
  }
  // 401 (unknown token), 403 (another user's record) and 500 on the GET reach the caller.
  emulator().add_user({{"uid", "u2"}, {"email", "b@b.c"}});
  struct Case {
    std::string uid, id_token;
    int status;
  };
  // The token belongs to u1 in the last two cases: asking for u2 is forbidden, and for u3 the
  // scripted 500 replaces the emulator's own answer.
  for (const auto& c :
       {Case{"u3", "not-a-token", 401}, Case{"u2", token, 403}, Case{"u3", token, 500}}) {
    SCOPED_TRACE(c.status);
    if (c.status == 500) script_reply("documents.get", 500, {{"error", {{"code", 500}}}});
    try {
      rt::run_until_complete(fb::register_new_user_in_firestore(c.uid, "x@b.c", c.id_token));
      ADD_FAILURE();
    } catch (const rt::HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // recs was taken after the first registration, so higher sequence numbers belong to the
  // returning user and the three failures. Only a 404 may lead to writes, so these must all be
  // GETs.
  for (const auto& r : emulator_requests())
    if (r.at("seq").get<int>() > recs.back().at("seq").get<int>()) EXPECT_EQ(r.at("method"), "GET");
}

TEST_F(FirebaseEmulator, IdentityCalls) {
  emulator().add_user({{"uid", "u9"}, {"email", "new@b.c"}, {"password", "pw"}});
  const Json signed_in = rt::run_until_complete(fb::auth_sign_in("new@b.c", "pw"));
  EXPECT_EQ(signed_in.at("localId"), "u9");
  EXPECT_EQ(rt::run_until_complete(fb::get_auth_user_data(signed_in.at("idToken"))).at("localId"),
            "u9");
  EXPECT_THROW(rt::run_until_complete(fb::auth_sign_in("new@b.c", "wrong")), rt::HttpStatusError);
  EXPECT_EQ(rt::run_until_complete(fb::auth_sign_up("other@b.c", "secret1")).at("email"),
            "other@b.c");
  EXPECT_THROW(rt::run_until_complete(fb::auth_sign_up("other@b.c", "secret1")),
               rt::HttpStatusError);
  rt::run_until_complete(fb::verify_email(token));
  rt::run_until_complete(fb::send_password_reset_email("a@b.c"));
  const Json recs = emulator_requests();
  // In call order: sign-in, lookup, refused sign-in, sign-up, refused sign-up, verification,
  // password reset. The indices below rely on this, and a retry would shift them.
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(
      recs[0].at("target"),
      "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=" + std::string(API_KEY));
  EXPECT_EQ(recs[0].at("body"), R"({"email":"new@b.c","password":"pw","returnSecureToken":true})");
  EXPECT_EQ(recs[1].at("route"), "identity.lookup");
  EXPECT_EQ(recs[5].at("body"), R"({"requestType":"VERIFY_EMAIL","idToken":")" + token + "\"}");
  EXPECT_EQ(recs[6].at("body"), R"({"requestType":"PASSWORD_RESET","email":"a@b.c"})");
  // These calls identify the user in the body and the project by the key in the address, so no
  // bearer header is sent even though the app holds a token.
  for (const auto& r : recs) EXPECT_FALSE(r.at("has_authorization").get<bool>());

  // users as [], null or absent: the lookup's error; two records: the first.
  for (const Json& reply :
       {Json{{"users", Json::array()}}, Json{{"users", nullptr}}, Json::object()}) {
    script_reply("identity.lookup", 200, reply);
    try {
      rt::run_until_complete(fb::get_auth_user_data(token));
      ADD_FAILURE() << reply.dump();
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "No user data found for the provided idToken.");
    }
  }
  // Two records, to show that the first is chosen rather than the reply being refused.
  script_reply("identity.lookup", 200,
               {{"users", Json::array({{{"localId", "x1"}}, {{"localId", "x2"}}})}});
  EXPECT_EQ(rt::run_until_complete(fb::get_auth_user_data(token)).at("localId"), "x1");
}

}  // namespace
