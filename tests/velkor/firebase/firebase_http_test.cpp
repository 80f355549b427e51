// The backend client over real HTTP on 127.0.0.1 against a scripted recording backend.
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/env.hpp"
#include "velkor/firebase.hpp"
#include "velkor/firebase/stub_backend.hpp"

namespace fb = velkor::firebase;
namespace rt = velkor::platform::runtime;
using Json = fb::Json;
using velkor::testing::StubBackend;

namespace {

// The argument is an expiry in Unix seconds. Set against the fixture's clock of 1000000000,
// token(2000000000) is long valid and token(0) has long expired.
std::string token(std::int64_t exp) {
  return StubBackend::id_token(exp);
}

// Gives an empty optional when the request lacks the header, so a test can compare the result with
// a string directly or assert that the header is absent.
std::optional<std::string> header(const StubBackend::Record& r, const std::string& name) {
  return r.request.header(name);
}

// Each test gets its own backend, app and clock. Members are destroyed in reverse order, so the
// app scope ends before the backend stops its server and removes its settings.
class FirebaseHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expiry lies a billion seconds after `now`, so a call that needs the token sends no
    // refresh of its own. Tests about refreshing replace this token.
    app.firebase_id_token = token(2000000000);
    app.firebase_refresh_token = "r1";
    app.user_id = "u1";
    app.user_email = "a@b.c";
    // The callback captures the fixture and reads `now` at call time, so it must not outlive the
    // test. TearDown replaces it with an empty function before the members go.
    fb::detail::set_wall_clock([this] { return now; });
  }
  void TearDown() override { fb::detail::set_wall_clock({}); }

  StubBackend backend;
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped{app};
  // Fixed time in Unix seconds; the refresh test derives its expiry limits from it.
  double now = 1000000000;
};

}  // namespace

// Makes three sealed calls and inspects them together: a bool asking for the ID token, the same
// wish through TriggerOptions, and a call that leaves authentication at its default.
TEST_F(FirebaseHttp, SealedCallHeadersBodyAndPlaintext) {
  backend.on([](const auto&) { return StubBackend::json(200, {{"success", true}}); });
  Json payload = Json::object();
  payload["user_id"] = "u1";
  payload["amount"] = 10;
  const Json reply = rt::run_until_complete(fb::trigger_function("take_payment", payload, true));
  EXPECT_EQ(reply, Json({{"success", true}}));
  // The assignment replaces the integer 10 with a double in place, so the key keeps its position.
  // The plaintext must then read 10.0, which shows that the serializer keeps the two number types
  // apart.
  payload["amount"] = 10.0;
  payload["note"] = "\xc3\xa9";
  rt::run_until_complete(
      fb::trigger_function("take_payment", payload, fb::TriggerOptions{.use_auth_token = true}));
  rt::run_until_complete(fb::trigger_function("sync_emails", Json::object()));

  const auto recs = backend.records();
  // An assertion that stops the test, because the lines below index the three records.
  ASSERT_EQ(recs.size(), 3u);
  const auto& r = recs[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/functions/" + velkor::env::API_VERSION() + "_take_payment");
  // Collects the three relevant headers in the order they arrived. Names are compared exactly, so
  // the check covers their spelling and case as well as their order, and ignores headers the HTTP
  // layer adds.
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) {
    if (n == velkor::env::AUTH_HEADER_NAME() || n == "Authorization" ||
        n == velkor::env::ENCRYPTION_HEADER_NAME()) {
      names.push_back(n);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{velkor::env::AUTH_HEADER_NAME(), "Authorization",
                                             velkor::env::ENCRYPTION_HEADER_NAME()}));
  EXPECT_EQ(header(recs[0], velkor::env::AUTH_HEADER_NAME()), velkor::env::ENCRYPTED_AUTH_KEY());
  EXPECT_EQ(header(recs[0], "Authorization"), "Bearer " + *app.firebase_id_token);
  EXPECT_EQ(header(recs[0], velkor::env::ENCRYPTION_HEADER_NAME()), "true");
  EXPECT_FALSE(header(recs[0], "Content-Type").has_value());
  // The stub opened the body with its own key pair, so this compares the exact bytes that were
  // sealed, including key order and the absence of spaces.
  EXPECT_EQ(recs[0].plaintext, R"({"user_id":"u1","amount":10})");
  EXPECT_EQ(recs[1].plaintext, R"({"user_id":"u1","amount":10.0,"note":"\u00e9"})");
  EXPECT_EQ(recs[2].plaintext, "{}");
  // A sealed box adds 48 bytes to the message: the two bytes of {} become 50, and base64 writes 50
  // bytes as 17 groups of 4 characters, which is 68.
  EXPECT_EQ(recs[2].request.body.size(), 68u);
  EXPECT_FALSE(header(recs[2], "Authorization").has_value());
  // Every call had a connection of its own.
  EXPECT_NE(recs[0].request.connection, recs[1].request.connection);
  EXPECT_NE(recs[1].request.connection, recs[2].request.connection);
}

// Shows which headers a caller can replace, and what changes when sealing is turned off.
TEST_F(FirebaseHttp, AdditionalHeadersAndPlainBody) {
  Json payload = {{"a", 1}};
  // The lower-case name must still replace the session's bearer token. The encryption header is
  // the opposite case: the caller's "false" must lose to the client's "true", since the body
  // really is sealed.
  velkor::platform::net::Headers extra{{"authorization", "Bearer other"},
                                       {velkor::env::ENCRYPTION_HEADER_NAME(), "false"},
                                       {"X-Extra", "1"}};
  rt::run_until_complete(fb::trigger_function("f", payload, true, extra));
  // The final false turns sealing off. The request then has no encryption header, names a JSON
  // content type, and its body parses as it stands.
  rt::run_until_complete(fb::trigger_function("f", payload, false, std::nullopt, 5, false));
  const auto recs = backend.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(header(recs[0], "Authorization"), "Bearer other");
  EXPECT_EQ(header(recs[0], velkor::env::ENCRYPTION_HEADER_NAME()), "true");
  EXPECT_EQ(header(recs[0], "X-Extra"), "1");
  EXPECT_FALSE(header(recs[1], velkor::env::ENCRYPTION_HEADER_NAME()).has_value());
  EXPECT_EQ(velkor::platform::text::loads(recs[1].request.body), payload);
  // Searches for a part of the value, so a charset suffix would be accepted. A missing header
  // becomes an empty string and fails the expectation instead of throwing.
  EXPECT_NE(header(recs[1], "Content-Type").value_or("").find("application/json"),
            std::string::npos);
}

// Walks through three failures that come before the function request: no token, a token that
// cannot be refreshed, and an unusable server key. The record count shows that no function request
// went out in any of them.
TEST_F(FirebaseHttp, MissingTokenAndBadKeySendNothing) {
  app.firebase_id_token.reset();
  // The inner catch checks the message and rethrows, so EXPECT_THROW can still check the type of
  // the same exception.
  EXPECT_THROW(
      {
        try {
          rt::run_until_complete(fb::trigger_function("f", Json::object(), true));
        } catch (const rt::Error& e) {
          EXPECT_STREQ(e.what(), "Authentication token requested but not available.");
          throw;
        }
      },
      rt::Error);
  // A refresh that fails clears the token: the call fails the same way after one refresh request.
  app.firebase_id_token = token(0);
  // The stub rejects the refresh, which token(0) makes necessary because it expired long before
  // `now`.
  backend.on([](const auto&) {
    return StubBackend::json(400,
                             {{"error", {{"code", 400}, {"message", "INVALID_REFRESH_TOKEN"}}}});
  });
  EXPECT_THROW(rt::run_until_complete(fb::trigger_function("f", Json::object(), true)), rt::Error);
  // The single record is the refresh itself, as its target shows; the function call that asked for
  // the token was not sent.
  ASSERT_EQ(backend.records().size(), 1u);
  EXPECT_NE(backend.records()[0].request.target.find("/securetoken.googleapis.com/v1/token?key="),
            std::string::npos);

  ::setenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", "AAAA", 1);
  // AAAA is valid base64 but decodes to 3 bytes, not 32, so the length check is what fails. The
  // reload is needed for the changed variable to take effect; the stub's destructor removes it
  // afterwards.
  velkor::env::detail::reload_backend_settings();
  try {
    rt::run_until_complete(fb::trigger_function("f", Json::object()));
    // Reached when the call returns normally; without this line a missing exception would go
    // unnoticed.
    ADD_FAILURE();
  } catch (const rt::Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Failed to encrypt request payload: Invalid server public key length; expected 32 bytes");
  }
  // Still the one refresh request from before: the payload could not be sealed, so nothing was
  // sent.
  EXPECT_EQ(backend.records().size(), 1u);
}

// Separates two kinds of failure: an error status raises HttpStatusError carrying that status,
// while a success status with an unreadable body raises a decoding error.
TEST_F(FirebaseHttp, StatusAndDecodingErrors) {
  backend.on([](const auto&) { return StubBackend::json(500, {{"success", false}}); });
  try {
    rt::run_until_complete(fb::trigger_function("f", Json::object()));
    ADD_FAILURE();
  } catch (const rt::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_EQ(backend.records().size(), 1u);  // no retry
  // An empty body with status 200 is not taken as an empty reply; it must fail as invalid JSON.
  backend.on([](const auto&) { return StubBackend::raw(200, ""); });
  EXPECT_THROW(rt::run_until_complete(fb::trigger_function("f", Json::object())),
               velkor::platform::text::JsonDecodeError);
}

TEST_F(FirebaseHttp, TokenRefreshBoundaryAndFailure) {
  backend.on([](const StubBackend::Record& r) {
    // The refresh token goes out form-encoded: in "r /1" the space becomes + and the slash becomes
    // %2F. Sent raw, a token with such characters would be read differently by the server.
    EXPECT_EQ(r.request.body, "grant_type=refresh_token&refresh_token=r+%2F1");
    return StubBackend::json(
        200, {{"id_token", "new-id"}, {"refresh_token", "new-r"}, {"user_id", "other"}});
  });
  app.firebase_refresh_token = "r /1";
  // Exactly 300 seconds of validity left still counts as valid, so no request is made. One second
  // less, at 299, triggers the refresh below.
  app.firebase_id_token = token(static_cast<std::int64_t>(now) + 300);
  rt::run_until_complete(fb::ensure_valid_token());
  EXPECT_EQ(backend.records().size(), 0u);
  app.firebase_id_token = token(static_cast<std::int64_t>(now) + 299);
  rt::run_until_complete(fb::ensure_valid_token());
  ASSERT_EQ(backend.records().size(), 1u);
  // Both tokens are taken from the reply. The refresh token matters too, because the next refresh
  // must use the new one.
  EXPECT_EQ(app.firebase_id_token, "new-id");
  EXPECT_EQ(app.firebase_refresh_token, "new-r");
  EXPECT_EQ(app.user_id, "u1");  // never changed by a refresh

  // Text that cannot be read as a token leads to a refresh attempt, not to an error from parsing.
  // Here the backend refuses that refresh.
  app.firebase_id_token = "garbage";
  backend.on([](const auto&) {
    return StubBackend::json(400,
                             {{"error", {{"code", 400}, {"message", "INVALID_REFRESH_TOKEN"}}}});
  });
  rt::run_until_complete(fb::ensure_valid_token());
  ASSERT_EQ(app.prints.size(), 1u);
  const std::string& text = app.prints[0].text;
  EXPECT_EQ(app.prints[0].style, "red");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // next check compares the last 22 characters, the length of the closing sentence.
  EXPECT_EQ(text.rfind("\nToken refresh failed: ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 22), ". Please log in again.");
  // The printed failure must not reveal the API key, which is part of the request URL, or the
  // refresh token held at that moment, new-r.
  EXPECT_EQ(text.find("test-api-key"), std::string::npos);
  EXPECT_EQ(text.find("new-r"), std::string::npos);
  // A failed refresh ends the session by dropping both tokens and the user id, but the email
  // stays.
  EXPECT_FALSE(app.firebase_id_token || app.user_id || app.firebase_refresh_token);
  EXPECT_EQ(app.user_email, "a@b.c");
  // Nothing held: nothing happens.
  rt::run_until_complete(fb::ensure_valid_token());
  EXPECT_EQ(app.prints.size(), 1u);
}

// Sends one request per document operation, compares method, target, token and body against a
// table, and then checks that bad input is refused before sending.
TEST_F(FirebaseHttp, DocumentRequestsAndValidation) {
  backend.on([](const auto&) { return StubBackend::json(200, {{"fields", Json::object()}}); });
  const std::string tok = "tok";
  Json data = Json::object();
  data["balance"] = {{"doubleValue", 1.5}};
  data["b"] = {{"stringValue", "x"}};
  rt::run_until_complete(fb::create_document("users", std::string("u1"), data, tok));
  rt::run_until_complete(fb::create_document("feedback", std::nullopt, data, tok));
  // An empty id behaves like a missing one: the target has no documentId parameter, which leaves
  // the naming to the server.
  rt::run_until_complete(fb::create_document("feedback", std::string(), data, tok));
  rt::run_until_complete(fb::get_document("billing/u1", tok));
  rt::run_until_complete(fb::overwrite_document("billing/u1", data, tok));
  // Both this and the overwrite are PATCH requests; the update mask tells them apart. It names the
  // keys in insertion order, balance before b, which is not alphabetical.
  rt::run_until_complete(fb::update_document("billing/u1", data, tok));
  rt::run_until_complete(fb::delete_document("billing/u1", tok));
  const auto recs = backend.records();
  ASSERT_EQ(recs.size(), 7u);
  const std::string base = StubBackend::documents();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", base + "/users?documentId=u1"},
      {"POST", base + "/feedback"},
      {"POST", base + "/feedback"},
      {"GET", base + "/billing/u1"},
      {"PATCH", base + "/billing/u1"},
      {"PATCH", base + "/billing/u1?updateMask.fieldPaths=balance&updateMask.fieldPaths=b"},
      {"DELETE", base + "/billing/u1"},
  };
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].request.method, expected[i].first);
    EXPECT_EQ(recs[i].request.target, expected[i].second);
    EXPECT_EQ(recs[i].request.header("Authorization"), "Bearer tok");
    // Indexes 3 and 6 are the GET and the DELETE, which carry no body. The others wrap the data in
    // a "fields" object.
    if (i != 3 && i != 6) {
      EXPECT_EQ(velkor::platform::text::loads(recs[i].request.body), Json({{"fields", data}}));
    } else {
      EXPECT_TRUE(recs[i].request.body.empty());
    }
  }
  // These contain a separator, a query mark, a percent sign, a parent step, a space and a control
  // character. Each must be refused both as an id and as a path segment, since it could alter the
  // request target.
  for (const std::string bad : {"a/b", "a?b", "a%b", "..", "a b", "a\x01"}) {
    EXPECT_THROW(rt::run_until_complete(fb::create_document("users", bad, data, tok)),
                 rt::ValueError);
    EXPECT_THROW(rt::run_until_complete(fb::get_document("users/" + bad, tok)), rt::ValueError);
  }
  // With no keys there would be no mask to send, and the target would look like that of a full
  // overwrite.
  EXPECT_THROW(rt::run_until_complete(fb::update_document("billing/u1", Json::object(), tok)),
               rt::ValueError);
  // A path with a collection but no document id is refused as well.
  EXPECT_THROW(rt::run_until_complete(fb::get_document("billing", tok)), rt::ValueError);
  EXPECT_EQ(backend.records().size(), 7u);
}

// Registration first looks the user up. A 404 leads to the user and billing documents being
// created, and any other status tried here stops it before the first POST.
TEST_F(FirebaseHttp, Registration) {
  // The handler answers a GET with the last entry, so pushing a status scripts the lookup of the
  // next registration.
  std::vector<int> get_status = {404};
  backend.on([&](const StubBackend::Record& r) {
    if (r.request.method == "GET")
      return StubBackend::json(get_status.back(), {{"error", {{"code", 1}}}});
    return StubBackend::json(200, Json::object());
  });
  rt::run_until_complete(fb::register_new_user_in_firestore("u1", "a@b.c", "tok"));
  auto recs = backend.records();
  ASSERT_EQ(recs.size(), 3u);
  const std::string base = StubBackend::documents();
  EXPECT_EQ(recs[0].request.target, base + "/users/u1");
  EXPECT_EQ(recs[1].request.target, base + "/users?documentId=u1");
  EXPECT_EQ(recs[2].request.target, base + "/billing?documentId=u1");
  const Json account = velkor::platform::text::loads(recs[1].request.body).at("fields");
  EXPECT_EQ(account.at("email"), Json({{"stringValue", "a@b.c"}}));
  const std::string created = account.at("created_at").at("timestampValue");
  // Fits a UTC time with milliseconds, such as 2001-09-09T01:46:40.000Z, which has 24 characters.
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(created.back(), 'Z');
  std::vector<std::string> keys;
  // The parsed object keeps the order of the body, so this checks the order in which the fields
  // were written.
  for (const auto& [k, v] : account.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "user_id", "created_at"}));
  // The opening balance must be written as 0.0, a double, and not as an integer.
  EXPECT_NE(recs[2].request.body.find(R"("balance":{"doubleValue":0.0})"), std::string::npos);

  // These statuses do not say that the user is absent, so they must reach the caller unchanged
  // instead of starting a registration.
  for (int status : {401, 403, 500}) {
    get_status.push_back(status);
    try {
      rt::run_until_complete(fb::register_new_user_in_firestore("u1", "a@b.c", "tok"));
      ADD_FAILURE();
    } catch (const rt::HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
  get_status.push_back(200);
  try {
    rt::run_until_complete(fb::register_new_user_in_firestore("u1", "a@b.c", "tok"));
    // HttpStatusError is caught first, so an HTTP failure cannot pass for the plain error about an
    // existing user.
    ADD_FAILURE();
  } catch (const rt::HttpStatusError&) {
    ADD_FAILURE();
  } catch (const rt::Error& e) {
    EXPECT_STREQ(e.what(), "User already exists in Firestore.");
  }
  // Three requests from the first registration, three lookups that failed and one that found the
  // user make seven.
  EXPECT_EQ(backend.records().size(), 7u);  // no POST after the first registration
}

// Covers the account calls, then the ways a lookup reply can lack a user.
TEST_F(FirebaseHttp, IdentityCalls) {
  Json lookup = {
      {"users", Json::array({{{"localId", "u1"}, {"email", "a@b.c"}}, {{"localId", "u2"}}})}};
  // The handler captures `lookup` by reference, so assigning to it later in the test changes the
  // following replies.
  backend.on([&](const auto&) { return StubBackend::json(200, lookup); });
  EXPECT_EQ(rt::run_until_complete(fb::get_auth_user_data("t")).at("localId"), "u1");
  // Empty strings are sent as they are; judging them is left to the server.
  rt::run_until_complete(fb::auth_sign_up("", ""));
  rt::run_until_complete(fb::verify_email("t"));
  rt::run_until_complete(fb::send_password_reset_email("a@b.c"));
  auto recs = backend.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].request.target,
            "/identitytoolkit.googleapis.com/v1/accounts:lookup?key=test-api-key");
  EXPECT_EQ(recs[1].request.body, R"({"email":"","password":"","returnSecureToken":true})");
  // Email verification and password reset share one endpoint, so the target alone does not tell
  // them apart.
  EXPECT_EQ(recs[2].request.target, recs[3].request.target);
  for (const auto& r : recs) EXPECT_FALSE(r.request.header("Authorization").has_value());
  // An empty list, a null and, further down, a missing key must each raise ValueError instead of
  // yielding an empty user.
  for (const Json& users : {Json::array(), Json(nullptr)}) {
    lookup = {{"users", users}};
    EXPECT_THROW(rt::run_until_complete(fb::get_auth_user_data("t")), rt::ValueError);
  }
  lookup = Json::object();
  EXPECT_THROW(rt::run_until_complete(fb::get_auth_user_data("t")), rt::ValueError);
}
