// The emulator over real HTTP on 127.0.0.1, through the platform client.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/http.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "velkor/checks/build_check.hpp"
#include "velkor/checks/lint_check.hpp"
#include "velkor/checks/repair_tests.hpp"
#include "velkor/core/reply_schemas.hpp"
#include "velkor/core/settings_contract.hpp"
#include "velkor/goal/goal_headline.hpp"
#include "velkor/goal/implement_goal.hpp"
#include "velkor/utils/shell_command.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::settings_contract;
using velkor::testing::emulator;
using Json = net::Json;

namespace {

// Resets before each test, so exact counts such as "two requests recorded" hold whichever test ran
// earlier.
class Emu : public ::testing::Test {
 protected:
  void SetUp() override { velkor::testing::reset_emulator(); }
};

// Sends one request to the shared emulator and blocks until the reply is there. Tests that start
// an emulator process of their own build their requests by hand, because this address is fixed.
net::Response call(const std::string& method, const std::string& path, net::Body body = {},
                   net::Headers headers = {}, double timeout = 5) {
  net::Request r;
  r.method = method;
  r.url = emulator().base_url() + path;
  r.body = std::move(body);
  r.headers = std::move(headers);
  // Most checks here look at error statuses, so these must come back as replies and not as
  // exceptions.
  r.raise_for_status = false;
  r.timeout = timeout;
  // The request is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object and die with it.
  return rt::run_until_complete([](net::Request req) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(req));
  }(std::move(r)));
}

// The project id comes from the client's settings, so the path names the project the client itself
// would use.
std::string docs_base() {
  return "/v1/projects/" + sc::setting(sc::FIREBASE_PROJECT_ID) + "/databases/(default)/documents";
}

// Takes the JSON of add_user; the token must be text, or get throws.
net::Headers bearer(const Json& user) {
  return {{"Authorization", "Bearer " + user["id_token"].get<std::string>()}};
}

// Builds a function call in which each part can be left out alone: a null user drops the bearer
// token, credential drops the client's key header, and sealed turns both the encryption and the
// header announcing it off. That lets a test break one condition while the others hold.
net::Response function(const std::string& id, const std::string& plaintext, const Json* user,
                       bool sealed = true, bool credential = true) {
  net::Headers h;
  if (credential)
    h.emplace_back(sc::setting(sc::AUTH_HEADER_NAME), sc::setting(sc::ENCRYPTED_AUTH_KEY));
  if (user) h.emplace_back("Authorization", "Bearer " + (*user)["id_token"].get<std::string>());
  if (sealed) h.emplace_back(sc::setting(sc::ENCRYPTION_HEADER_NAME), "true");
  // Must follow the same flag as the header above: a sealed body without it, or plain JSON with
  // it, would test something else.
  auto body =
      sealed ? net::Body::of_raw(velkor::testing::seal_for(plaintext, emulator().public_key_b64()))
             : net::Body::of_raw(plaintext, "application/json");
  // With the API version "v1" and the id "sync_emails" the path is "/functions/v1_sync_emails".
  return call("POST", "/functions/" + sc::setting(sc::API_VERSION) + "_" + id, body, h);
}

// For the identity, token and document services; the functions put their error text in "payload"
// instead.
std::string error_message(const net::Response& r) {
  return r.json()["error"]["message"];
}

}  // namespace

// Creates one account, runs a table of calls against it, then checks details the table cannot
// express. The final count of e-mail codes depends on the table's rows.
TEST_F(Emu, IdentityFlow) {
  const std::string id = "/identitytoolkit.googleapis.com/v1/accounts:";
  // The duplicates, wrong passwords and code requests further down refer to this account.
  auto up =
      call("POST", id + "signUp?key=k",
           net::Body::of_json(
               {{"email", "a@b.test"}, {"password", "secret1"}, {"returnSecureToken", true}}));
  // Stops the test on failure, since the user id and token of this reply are needed below.
  ASSERT_EQ(up.status, 200);
  auto j = up.json();
  EXPECT_EQ(j["kind"], "identitytoolkit#SignupNewUserResponse");
  EXPECT_EQ(j["localId"].get<std::string>().size(), 28u);
  // The lifetime is sent as text, not as a number.
  EXPECT_EQ(j["expiresIn"], "3600");
  // Put in directly because the USER_DISABLED row needs an account that is already disabled.
  emulator().add_user({{"email", "d@b.test"}, {"password", "secret1"}, {"disabled", true}});
  struct Case {
    std::string op;
    Json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"signUp", {{"email", "a@b.test"}, {"password", "secret1"}}, 400, "EMAIL_EXISTS"},
      {"signUp", {{"email", "nope"}, {"password", "secret1"}}, 400, "INVALID_EMAIL"},
      {"signUp", {{"email", "A@B.test"}, {"password", "secret1"}}, 400, "EMAIL_EXISTS"},
      {"signUp", {{"email", "c@b.test"}}, 400, "MISSING_PASSWORD"},
      {"signUp", {{"password", "secret1"}}, 400, "MISSING_EMAIL"},
      {"signUp",
       {{"email", "c@b.test"}, {"password", "123"}},
       400,
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"signInWithPassword",
       {{"email", "a@b.test"}, {"password", "wrong!"}},
       400,
       "INVALID_PASSWORD"},
      {"signInWithPassword",
       {{"email", "x@b.test"}, {"password", "secret1"}},
       400,
       "EMAIL_NOT_FOUND"},
      {"signInWithPassword", {{"email", "a@b.test"}}, 400, "MISSING_PASSWORD"},
      {"signInWithPassword",
       {{"email", "d@b.test"}, {"password", "secret1"}},
       400,
       "USER_DISABLED"},
      {"lookup", {{"idToken", "garbage"}}, 400, "INVALID_ID_TOKEN"},
      {"lookup", Json::object(), 400, "MISSING_ID_TOKEN"},
      {"sendOobCode",
       {{"requestType", "PASSWORD_RESET"}, {"email", "x@b.test"}},
       400,
       "EMAIL_NOT_FOUND"},
      {"sendOobCode", {{"email", "a@b.test"}}, 400, "MISSING_REQ_TYPE"},
      {"sendOobCode",
       {{"requestType", "OTHER"}},
       400,
       "Invalid JSON payload received. /requestType must be equal to one of the allowed values"},
      {"sendOobCode", {{"requestType", "EMAIL_SIGNIN"}}, 400, "INVALID_REQ_TYPE"},
      {"sendOobCode", {{"requestType", "PASSWORD_RESET"}}, 400, "MISSING_EMAIL"},
      {"sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "a@b.test"}}, 200, ""},
      {"sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", j["idToken"]}}, 200, ""},
      {"lookup", {{"idToken", j["idToken"]}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", id + c.op + "?key=k", net::Body::of_json(c.body));
    EXPECT_EQ(r.status, c.status) << c.op << " " << r.body;
    // An empty message marks a successful call, whose reply has no error to read.
    if (!c.message.empty()) EXPECT_EQ(error_message(r), c.message);
  }
  auto in = call("POST", id + "signInWithPassword?key=k",
                 net::Body::of_json({{"email", "a@b.test"}, {"password", "secret1"}}));
  EXPECT_EQ(in.json()["registered"], true);
  // The address is matched in any letter case, and the reply gives the spelling of the sign-up,
  // not the one typed now.
  auto upper = call("POST", id + "signInWithPassword?key=k",
                    net::Body::of_json({{"email", "A@b.TEST"}, {"password", "secret1"}}));
  EXPECT_EQ(upper.json()["localId"], j["localId"]);
  EXPECT_EQ(upper.json()["email"], "a@b.test");
  // A wrong method is answered in another form: the message stands at the top level and not under
  // "error".
  auto get = call("GET", id + "lookup?key=k");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.json()["message"],
            "Method GET not allowed for /identitytoolkit.googleapis.com/v1/accounts:lookup");
  auto look =
      call("POST", id + "lookup?key=k", net::Body::of_json({{"idToken", j["idToken"]}})).json();
  EXPECT_EQ(look["users"][0]["email"], "a@b.test");
  EXPECT_FALSE(look["users"][0].contains("passwordHash"));
  // Searches the whole reply, so the password would be found under whatever member name it
  // appeared.
  EXPECT_EQ(look.dump().find("secret1"), std::string::npos);
  // The address is new and the password long enough, so the missing key is the one reason to
  // refuse.
  auto nokey = call("POST", id + "signUp",
                    net::Body::of_json({{"email", "z@b.test"}, {"password", "secret1"}}));
  EXPECT_EQ(nokey.status, 403);
  EXPECT_EQ(error_message(nokey), "The request is missing a valid API key.");
  auto not_object = call("POST", id + "signUp?key=k", net::Body::of_raw("[1]"));
  // The two spaces before "must" belong to the expected text.
  EXPECT_EQ(error_message(not_object), "Invalid JSON payload received.  must be object");
  EXPECT_EQ(not_object.json()["error"]["status"], "INVALID_ARGUMENT");
  EXPECT_EQ(error_message(call("POST", id + "signUp?key=k", net::Body::of_raw("{no"))),
            "Invalid JSON payload received.");
  // The two successful code requests of the table; the refused ones left nothing behind.
  EXPECT_EQ(emulator().state()["email_codes"].size(), 2u);
}

// The offline sign-in page's calls from the browser: CORS on the identity service and the
// account list, a custom token that need not be signed, and the accounts without secrets.
TEST_F(Emu, SignInPageCalls) {
  const std::string id = "/identitytoolkit.googleapis.com/v1/accounts:";
  // The user id is fixed so that the custom token below can name it.
  emulator().add_user({{"uid", "page-user"}, {"email", "page@b.test"}, {"password", "secret1"}});
  // Expected to be missing from the account list, as it is disabled.
  emulator().add_user({{"email", "off@b.test"}, {"disabled", true}});
  const net::Headers origin = {{"Origin", "http://localhost:8765"}};
  // A browser sends such a preflight before a cross-origin POST with a JSON body; the answer must
  // allow the header it asks for, or the browser never sends the real call.
  auto pre = call("OPTIONS", id + "signInWithCustomToken?key=k", {},
                  {{"Origin", "http://localhost:8765"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(call("OPTIONS", "/__emulator/users", {}, origin).status, 204);
  // Preflights leave no record, so a test that counts identity calls sees the real ones alone.
  EXPECT_TRUE(emulator().requests("identity.*").empty());

  auto listed = call("GET", "/__emulator/users", {}, origin);
  EXPECT_EQ(listed.header("Access-Control-Allow-Origin"), "*");
  // Compares the whole reply: one equality shows that the disabled account is left out and that
  // the listed one has neither password nor tokens.
  EXPECT_EQ(listed.json(), (Json{{"users", {{{"uid", "page-user"}, {"email", "page@b.test"}}}}}));
  // Control endpoints the page has no business with answer no other origin.
  EXPECT_FALSE(call("GET", "/__emulator/state", {}, origin).header("Access-Control-Allow-Origin"));

  auto b64url = [](const std::string& text) {
    std::string out(
        sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The length sodium reports includes the closing zero byte. Two input bytes need 3 characters,
    // so the buffer has 4, and this removes the last.
    out.pop_back();
    return out;
  };
  // Header, payload and an empty signature: the final dot is needed, as it makes the third part.
  const std::string token = b64url(R"({"alg":"none","typ":"JWT"})") + "." +
                            b64url(R"({"uid":"page-user","iat":1})") + ".";
  auto in = call("POST", id + "signInWithCustomToken?key=k",
                 net::Body::of_json({{"token", token}, {"returnSecureToken", true}}), origin);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(in.json()["kind"], "identitytoolkit#VerifyCustomTokenResponse");
  // The account was added above, so signing in with its id must not count as creating it.
  EXPECT_EQ(in.json()["isNewUser"], false);
  // Looks the new ID token up again, which shows that it belongs to the account named in the
  // custom token.
  auto look = call("POST", id + "lookup?key=k",
                   net::Body::of_json({{"idToken", in.json()["idToken"]}}), origin);
  EXPECT_EQ(look.json()["users"][0]["localId"], "page-user");
  EXPECT_EQ(look.json()["users"][0]["email"], "page@b.test");
  // The refresh token works like any other.
  auto refreshed =
      call("POST", "/securetoken.googleapis.com/v1/token?key=k",
           net::Body::of_form({{"grant_type", "refresh_token"},
                               {"refresh_token", in.json()["refreshToken"].get<std::string>()}}));
  EXPECT_EQ(refreshed.json()["user_id"], "page-user");
  // The rows fail at different depths: no token at all, a text without the dots of a token, and a
  // well-formed token whose payload has "sub" but no "uid". The last two get the same message.
  for (const auto& [body, message] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "MISSING_CUSTOM_TOKEN"},
           {{{"token", "not-a-jwt"}},
            "INVALID_CUSTOM_TOKEN : The custom token format is incorrect."},
           {{{"token", b64url("{}") + "." + b64url(R"({"sub":"x"})") + "."}},
            "INVALID_CUSTOM_TOKEN : The custom token format is incorrect."}}) {
    auto r = call("POST", id + "signInWithCustomToken?key=k", net::Body::of_json(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), message);
  }
}

// Credit codes are one code in any letter case, as the client lower-cases what the user types.
TEST_F(Emu, CreditCodesIgnoreLetterCase) {
  auto user = emulator().add_user({{"email", "cc@b.test"}, {"billing", {{"balance", 1.0}}}});
  // The object is left open on purpose; every use adds the remaining members and the closing
  // brace.
  const std::string me = "{\"user_id\":\"" + user["uid"].get<std::string>() + "\"";
  // One code comes in through a seed and the next through the control endpoint, so both ways of
  // adding are covered.
  emulator().apply_seed({{"credit_codes", {{{"code", "NC-TEN"}, {"amount", 10}, {"uses", 2}}}}});
  // The blanks around the code must not matter, for the user types "mixed-five" without them.
  call("POST", "/__emulator/credit-codes",
       net::Body::of_json({{"code", " Mixed-Five "}, {"amount", 5}}));
  struct Row {
    std::string typed;
    Json payload;
  };
  // The balance carries over from row to row: 1 + 10 = 11, 11 + 10 = 21, then both uses of the
  // first code are spent, 21 + 5 = 26, and the last code is unknown. The order of the rows is
  // therefore part of the test.
  for (const auto& row :
       {Row{"nc-ten", {{"balance", 11.0}}}, Row{"NC-TEN", {{"balance", 21.0}}},
        Row{"Nc-Ten", "Code already used"}, Row{"mixed-five", {{"balance", 26.0}}},
        Row{"nc-tenx", "Invalid credit code"}}) {
    auto r = function("redeem_credit_code", me + ",\"credit_code\":\"" + row.typed + "\"}", &user);
    // The payload is an object with the balance on success and a plain text on refusal, so
    // comparing JSON values covers both.
    EXPECT_EQ(r.json()["payload"], row.payload) << row.typed;
  }
  // The code is stored under its lower-case form, and the refused third attempt was not counted.
  EXPECT_EQ(emulator().state()["credit_codes"]["nc-ten"]["used"], 2);
}

TEST_F(Emu, TokenRefresh) {
  auto user = emulator().add_user({{"email", "t@b.test"}});
  const std::string path = "/securetoken.googleapis.com/v1/token?key=k";
  // The form encoding is tried first; the same request as JSON follows below and must work as
  // well.
  auto ok = call("POST", path,
                 net::Body::of_form(
                     {{"grant_type", "refresh_token"}, {"refresh_token", user["refresh_token"]}}));
  ASSERT_EQ(ok.status, 200);
  auto j = ok.json();
  // The refresh token stays the same while the ID token is replaced.
  EXPECT_EQ(j["refresh_token"], user["refresh_token"]);
  EXPECT_EQ(j["user_id"], user["uid"]);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_NE(j["id_token"], user["id_token"]);
  auto json_body = call("POST", path,
                        net::Body::of_json({{"grant_type", "refresh_token"},
                                            {"refresh_token", user["refresh_token"]}}));
  EXPECT_EQ(json_body.status, 200);
  struct Case {
    net::Pairs form;
    std::string message;
  };
  // Apart from the second row, each has one thing wrong with it. That row has two, and its message
  // shows which is checked first.
  const Case cases[] = {
      {{{"grant_type", "refresh_token"}, {"refresh_token", "unknown"}}, "INVALID_REFRESH_TOKEN"},
      // An unknown token is refused before the grant type is read.
      {{{"grant_type", "password"}, {"refresh_token", "unknown"}}, "INVALID_REFRESH_TOKEN"},
      {{{"grant_type", "password"}, {"refresh_token", user["refresh_token"]}},
       "INVALID_GRANT_TYPE"},
      {{{"refresh_token", user["refresh_token"]}}, "MISSING_GRANT_TYPE"},
      {{{"grant_type", "refresh_token"}}, "MISSING_REFRESH_TOKEN"}};
  for (const auto& c : cases) {
    auto r = call("POST", path, net::Body::of_form(c.form));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), c.message);
    EXPECT_EQ(r.json()["error"]["status"], "INVALID_ARGUMENT");
  }
  // The token was good until now, so its answer must differ from that for an unknown one:
  // TOKEN_EXPIRED and not INVALID_REFRESH_TOKEN.
  emulator().revoke(user["uid"]);
  auto revoked = call("POST", path,
                      net::Body::of_form({{"grant_type", "refresh_token"},
                                          {"refresh_token", user["refresh_token"]}}));
  EXPECT_EQ(error_message(revoked), "TOKEN_EXPIRED");
  // The status error text the client shows for a failed refresh.
  net::Request r;
  // The request is built by hand because call() turns status errors off, and here the exception
  // and its text are what is tested.
  r.method = "POST";
  r.url = emulator().base_url() + path;
  r.body = net::Body::of_form({{"grant_type", "refresh_token"}, {"refresh_token", "bad"}});
  try {
    rt::run_until_complete(
        [](net::Request q) -> rt::Async<void> { co_await net::request(std::move(q)); }(r));
    // Reached when nothing was thrown; without it the test would pass without having checked the
    // text.
    ADD_FAILURE();
  } catch (const rt::HttpStatusError& e) {
    // The address in the text ends at the path: the query with the key is not shown.
    EXPECT_EQ(std::string(e.what()), "Client error '400 Bad Request' for url 'http://127.0.0.1:" +
                                         std::to_string(emulator().port()) +
                                         "/securetoken.googleapis.com/v1/token'");
  }
}

TEST_F(Emu, Documents) {
  auto user = emulator().add_user({{"email", "d@b.test"}});
  auto other = emulator().add_user({{"email", "o@b.test"}});
  // The billing document carries the user's id as its own name, and access is decided by that.
  const std::string uid = user["uid"];
  const std::string billing = docs_base() + "/billing/" + uid;
  Json fields = {{"user_id", {{"stringValue", uid}}},
                 {"balance", {{"doubleValue", 0.0}}},
                 {"n", {{"integerValue", 5}}}};
  auto created = call("POST", docs_base() + "/billing?documentId=" + uid,
                      net::Body::of_json({{"fields", fields}}), bearer(user));
  ASSERT_EQ(created.status, 200) << created.body;
  auto doc = created.json();
  EXPECT_TRUE(
      doc["name"].get<std::string>().ends_with("/databases/(default)/documents/billing/" + uid));
  // Sent as the number 5 and returned as text, the form in which Firestore's JSON carries 64-bit
  // integers.
  EXPECT_EQ(doc["fields"]["n"]["integerValue"], "5");
  // A time with microseconds: 10 characters of date, "T", 8 of time, a dot, 6 digits and "Z" make
  // 27.
  EXPECT_EQ(doc["createTime"].get<std::string>().size(), 27u);
  // A second creation under the same id is a conflict and does not replace the document.
  EXPECT_EQ(call("POST", docs_base() + "/billing?documentId=" + uid,
                 net::Body::of_json({{"fields", fields}}), bearer(user))
                .status,
            409);
  // The mask decides what changes: "balance" is in mask and body and is set, "n" is in the mask
  // but not in the body and is removed, and "user_id" is in neither and stays.
  auto patched =
      call("PATCH", billing + "?updateMask.fieldPaths=balance&updateMask.fieldPaths=n",
           net::Body::of_json({{"fields", {{"balance", {{"doubleValue", 2.5}}}}}}), bearer(user));
  ASSERT_EQ(patched.status, 200);
  auto pj = patched.json()["fields"];
  EXPECT_EQ(pj["balance"]["doubleValue"], 2.5);
  EXPECT_FALSE(pj.contains("n"));
  EXPECT_EQ(pj["user_id"]["stringValue"], uid);
  // Without a mask the body replaces the whole document, so the one field sent is the one field
  // left.
  auto whole =
      call("PATCH", billing, net::Body::of_json({{"fields", {{"x", {{"booleanValue", true}}}}}}),
           bearer(user));
  EXPECT_EQ(whole.json()["fields"].size(), 1u);
  // The brackets of "(default)" may arrive percent-encoded, and the path must still match.
  EXPECT_EQ(call("GET",
                 "/v1/projects/" + sc::setting(sc::FIREBASE_PROJECT_ID) +
                     "/databases/%28default%29/documents/billing/" + uid,
                 {}, bearer(user))
                .status,
            200);
  struct Case {
    std::string method;
    std::string path;
    net::Body body;
    net::Headers headers;
    int status;
  };
  // The order matters at the end: the first DELETE removes the billing document, and the second
  // gets 200 although nothing is left. Before that, no token or a forged one gives 401 and another
  // user's token 403. A transaction id must contain the caller's own id, so "debit_someone_1" is
  // refused.
  const Case cases[] = {
      {"GET", billing, {}, {}, 401},
      {"GET", billing, {}, {{"Authorization", "Bearer forged"}}, 401},
      {"GET", billing, {}, bearer(other), 403},
      {"GET", docs_base() + "/users/" + uid, {}, bearer(user), 404},
      {"GET", billing + "?x=1", {}, bearer(user), 400},
      {"PATCH", billing, net::Body::of_json({{"fields", {{"a", {{"weirdValue", 1}}}}}}),
       bearer(user), 400},
      {"PATCH", billing, net::Body::of_json({{"nofields", 1}}), bearer(user), 400},
      {"POST", docs_base() + "/transactions?documentId=debit_" + uid + "_1",
       net::Body::of_json({{"fields", Json::object()}}), bearer(user), 200},
      {"POST", docs_base() + "/transactions?documentId=debit_someone_1",
       net::Body::of_json({{"fields", Json::object()}}), bearer(user), 403},
      {"POST", docs_base() + "/feedback",
       net::Body::of_json({{"fields", {{"ok", {{"booleanValue", true}}}}}}), bearer(other), 200},
      {"DELETE", billing, {}, bearer(user), 200},
      {"DELETE", billing, {}, bearer(user), 200},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
  }
  // The rows above deleted the document, so its owner now gets "not found".
  auto missing = call("GET", billing, {}, bearer(user));
  EXPECT_EQ(missing.json()["error"]["status"], "NOT_FOUND");
  // The message gives the document's full resource name, which begins at "projects/" without the
  // "/v1/" of the path.
  EXPECT_EQ(error_message(missing), "Document \"projects/" + sc::setting(sc::FIREBASE_PROJECT_ID) +
                                        "/databases/(default)/documents/billing/" + uid +
                                        "\" not found.");
  // This token belongs to the right user and was issued by the emulator, so the 401 comes from its
  // time and not from its origin.
  auto expired = emulator().new_id_token(uid, -1);
  EXPECT_EQ(call("GET", billing, {},
                 {{"Authorization", "Bearer " + expired["id_token"].get<std::string>()}})
                .status,
            401);
}

TEST_F(Emu, SealedFunctions) {
  // The starting balance of 1 is the base of the sums below: 5 paid gives 6, and the credit code's
  // 5 then gives 11.
  auto user = emulator().add_user({{"email", "f@b.test"},
                                   {"billing",
                                    {{"balance", 1.0},
                                     {"stripe_customer_id", "cus_1"},
                                     {"stripe_payment_method_id", "pm_1"}}}});
  const std::string uid = user["uid"];
  // The accented letter is written as a six-character escape. Comparing the record with this exact
  // text shows that the decrypted body is kept as it came and is not written anew from parsed
  // JSON.
  const std::string plain = "{\"user_id\":\"" + uid + "\",\"amount\":5,\"note\":\"\\u00e9\"}";
  auto pay = function("take_payment", plain, &user);
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(pay.json()["payload"]["balance"], 6.0);
  // The newest record of this route, which is the call just made.
  auto rec = emulator().requests("functions.take_payment").back();
  EXPECT_EQ(rec["sealed"], true);
  EXPECT_EQ(rec["plaintext"], plain);
  EXPECT_EQ(rec["bearer_user"], uid);
  // The reply alone could be right by chance of calculation; this checks that the stored document
  // changed as well.
  EXPECT_EQ(emulator().get_document("billing/" + uid).value()["fields"]["balance"]["doubleValue"],
            6.0);

  emulator().add_credit_code({{"code", "FREE5"}, {"amount", 5}, {"uses", 1}});
  const std::string redeem = "{\"user_id\":\"" + uid + "\",\"credit_code\":\"FREE5\"}";
  // The code allows one use, so this call spends it and the next is refused.
  EXPECT_EQ(function("redeem_credit_code", redeem, &user).json()["payload"]["balance"], 11.0);
  EXPECT_EQ(function("redeem_credit_code", redeem, &user).json()["payload"], "Code already used");
  // The three flags are passed on to function() and say what the call carries; a null payload
  // means that just the status is compared.
  struct Case {
    std::string id;
    std::string plaintext;
    bool with_user;
    bool sealed;
    bool credential;
    int status;
    Json payload;
  };
  const std::string me = "{\"user_id\":\"" + uid + "\"";
  // A missing client credential gives 403 and a missing user 401, except for analytics, which
  // needs no user. Refused credit codes still have status 200, with the reason in the payload. The
  // last row sends plain JSON without the encryption header, which is accepted too.
  const Case cases[] = {
      {"nope", "{}", true, true, true, 404, "Unknown function: nope"},
      {"sync_emails", "{}", true, true, false, 403, "Forbidden"},
      {"sync_emails", "{}", false, true, true, 401, "Unauthorized"},
      {"sync_emails", "{}", true, true, true, 200, nullptr},
      {"analytics", "{\"measurement_id\":\"G\",\"client_id\":\"c\",\"events\":[]}", false, true,
       true, 200, nullptr},
      {"take_payment", "{\"user_id\":\"other\",\"amount\":1}", true, true, true, 403,
       "User mismatch"},
      {"take_payment", me + ",\"amount\":-1}", true, true, true, 400, "Invalid amount"},
      {"redeem_credit_code", me + ",\"credit_code\":\"free5\"}", true, true, true, 200,
       "Code already used"},
      {"redeem_credit_code", me + ",\"credit_code\":\"free6\"}", true, true, true, 200,
       "Invalid credit code"},
      {"stripe_webhook", "{}", true, true, true, 400, "Not callable by clients"},
      {"openai_proxy", "{}", true, true, true, 400,
       "Malformed openai_proxy request: call_type: is missing"},
      {"sync_emails", "{}", true, false, true, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = function(c.id, c.plaintext, c.with_user ? &user : nullptr, c.sealed, c.credential);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    // Successful rows have a null payload here, because what they return is not under test.
    if (!c.payload.is_null()) EXPECT_EQ(r.json()["payload"], c.payload) << c.id;
  }
  // A body that is not a sealed box.
  net::Headers h = {{sc::setting(sc::AUTH_HEADER_NAME), sc::setting(sc::ENCRYPTED_AUTH_KEY)},
                    {sc::setting(sc::ENCRYPTION_HEADER_NAME), "true"}};
  // Both headers are right, so the request gets as far as decryption and fails there.
  auto bad = call("POST", "/functions/" + sc::setting(sc::API_VERSION) + "_sync_emails",
                  net::Body::of_raw("bm90IHNlYWxlZA=="), h);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["payload"], "Could not decrypt request");
  // The one analytics row left one entry although its list of events was empty; the next line
  // checks that it went out without a bearer token.
  EXPECT_EQ(emulator().state()["analytics_events"].size(), 1u);
  EXPECT_EQ(emulator().requests("functions.analytics").back()["has_authorization"], false);

  // Checkout saves a card and credits the amount.
  auto fresh = emulator().add_user({{"email", "g@b.test"}});
  // This user has no saved card, so the reply gives the address of a checkout page instead of a
  // new balance.
  auto details =
      function("get_payment_details",
               "{\"user_id\":\"" + fresh["uid"].get<std::string>() + "\",\"amount\":20}", &fresh);
  std::string url = details.json()["payload"]["session_url"];
  // The last part of the address is the session's id, and the control endpoints below use it as
  // the key.
  std::string cs = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(call("GET", "/__emulator/checkout/" + cs).status, 200);
  // Stands in for the user paying on the page; the account had nothing, so the balance is the 20
  // asked for.
  EXPECT_EQ(call("POST", "/__emulator/checkout/" + cs + "/complete").json()["balance"], 20.0);
  // value() throws when there is no document, so this line also shows that the checkout created
  // it.
  auto billing = emulator().get_document("billing/" + fresh["uid"].get<std::string>()).value();
  EXPECT_TRUE(
      billing["fields"]["stripe_payment_method_id"]["stringValue"].get<std::string>().starts_with(
          "pm_emu_"));
}

TEST_F(Emu, SiteAndPackageIndex) {
  auto readme = call("GET", "/README.md");
  EXPECT_EQ(readme.header("Content-Type"), "text/markdown; charset=utf-8");
  // Includes the line breaks, so the heading must be followed directly by the section on /goal.
  EXPECT_NE(readme.text().find("## Command Reference\n\n### /goal\n"), std::string::npos);
  auto index = call("GET", "/pypi/velkor/json").json();
  EXPECT_EQ(index["info"]["name"], "velkor");
  EXPECT_EQ(call("GET", "/pypi/other/json").status, 404);
  // The byte e9 is an accented e in ISO 8859-1. The client's text() must go by the declared
  // charset and give the two UTF-8 bytes c3 a9, with the line ending untouched.
  emulator().set_readme("caf\xe9\r\n", "text/markdown; charset=iso-8859-1");
  EXPECT_EQ(call("GET", "/README.md").text(), "caf\xc3\xa9\r\n");
  // The third argument is served as it stands, so a test can give the client a reply that is not
  // JSON.
  emulator().set_package_index(200, std::nullopt, std::string("{not json"));
  EXPECT_EQ(call("GET", "/pypi/velkor/json").body, "{not json");
}

TEST_F(Emu, ScriptActions) {
  // The rule applies twice and is then used up: two replies of 503, then the normal page.
  auto id1 = emulator().add_rule({{"match", {{"route", "readme"}}},
                                  {"times", 2},
                                  {"reply", {{"status", 503}, {"body_text", ""}}}});
  EXPECT_EQ(call("GET", "/README.md").status, 503);
  EXPECT_EQ(call("GET", "/README.md").status, 503);
  EXPECT_EQ(call("GET", "/README.md").status, 200);
  // The record names the rule that answered, and holds null when the reply was the normal one.
  EXPECT_EQ(emulator().requests("readme")[0]["rule"], id1);
  EXPECT_TRUE(emulator().requests("readme")[2]["rule"].is_null());

  // The star matches the rest of a route's name, here that of the package index.
  emulator().add_rule({{"match", {{"route", "package_*"}}}, {"delay_ms", 200}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/pypi/velkor/json").status, 200);
  // The bound is 10 ms below the delay, which leaves room for rounding in timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  struct Case {
    Json rule;
    rt::RequestError::Kind kind;
  };
  // How each fault must look to the client: a connection dropped or a body cut short is a protocol
  // error, while silence ends in a time-out.
  const Case cases[] = {
      {{{"match", {{"route", "readme"}}}, {"drop", true}}, rt::RequestError::Kind::PROTOCOL},
      {{{"match", {{"route", "readme"}}}, {"truncate", true}}, rt::RequestError::Kind::PROTOCOL},
      {{{"match", {{"route", "readme"}}}, {"stall", true}}, rt::RequestError::Kind::TIMEOUT},
  };
  for (const auto& c : cases) {
    emulator().add_rule(c.rule);
    try {
      net::Request r;
      r.url = emulator().base_url() + "/README.md";
      // Short, because the stalled reply makes the test wait for this whole time.
      r.timeout = 0.3;
      rt::run_until_complete(
          [](net::Request q) -> rt::Async<void> { co_await net::request(std::move(q)); }(r));
      // Names the rule whose fault went unnoticed by the client.
      ADD_FAILURE() << c.rule.dump();
    } catch (const rt::RequestError& e) {
      EXPECT_EQ(e.request_kind(), c.kind) << e.what();
    }
  }
  // Trickle within the time-out.
  emulator().add_rule(
      {{"match", {{"route", "package_index"}}}, {"chunk_ms", 20}, {"chunk_bytes", 10}});
  // The gaps of 20 ms are far shorter than the time-out, so a slow reply must not count as a
  // stalled one, and its pieces must join to valid JSON.
  EXPECT_EQ(call("GET", "/pypi/velkor/json", {}, {}, 0.3).json()["info"]["name"], "velkor");
  // Method and path filters.
  emulator().add_rule({{"match", {{"route", "*"}, {"method", "DELETE"}}},
                       {"times", 0},
                       {"reply", {{"status", 418}}}});
  // The rule has "times" 0, which does not use it up: the second DELETE gets the same status as
  // the first.
  EXPECT_EQ(call("DELETE", "/anything").status, 418);
  EXPECT_EQ(call("DELETE", "/again").status, 418);
  // The path is one the rule answered for DELETE, so the method filter is what lets this request
  // through to the normal 404.
  EXPECT_EQ(call("GET", "/anything").status, 404);
  // A rule that matches but has nothing to do is refused, so an incomplete script is noticed at
  // once.
  EXPECT_EQ(
      call("POST", "/__emulator/script", net::Body::of_json({{"match", {{"route", "x"}}}})).status,
      400);
}

TEST_F(Emu, RecordsAndReset) {
  // The key "a" comes twice and one value holds an encoded blank, which a record kept as a simple
  // map or in decoded form would lose.
  call("GET", "/pypi/velkor/json?b=2&a=1&a=3%20x", {}, {{"X-First", "1"}, {"x-second", "2"}});
  auto rec = emulator().requests().back();
  EXPECT_EQ(rec["target"], "/pypi/velkor/json?b=2&a=1&a=3%20x");
  // The query is a list of pairs in the order sent, with "3%20x" decoded to "3 x", while the
  // target above keeps the text as it was on the wire.
  EXPECT_EQ(rec["query"], Json::parse(R"([["b","2"],["a","1"],["a","3 x"]])"));
  auto headers = rec["headers"];
  // The client sends headers of its own as well, so the two names are looked for relative to each
  // other. They must keep their order and their letter case.
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h[0]);
  auto first = std::find(names.begin(), names.end(), "X-First");
  ASSERT_NE(first, names.end());
  EXPECT_EQ(*(first + 1), "x-second");
  call("GET", "/README.md");
  auto all = emulator().requests();
  ASSERT_EQ(all.size(), 2u);
  // The two calls came over separate connections.
  EXPECT_NE(all[0]["connection"], all[1]["connection"]);
  // The second argument asks for records after that number, not including it, so one of the two is
  // left.
  EXPECT_EQ(emulator().requests("", all[0]["seq"]).size(), 1u);
  // Over HTTP too; control requests are not recorded.
  auto listed = call("GET", "/__emulator/requests?route=readme").json();
  EXPECT_EQ(listed["requests"].size(), 1u);
  // Still two: the listing just fetched did not record itself.
  EXPECT_EQ(emulator().requests().size(), 2u);
  emulator().add_user({{"email", "r@b.test"}});
  // Clears through the endpoint what tests inside the process clear with reset_emulator();
  // requests and users must both be gone.
  EXPECT_EQ(call("POST", "/__emulator/reset").status, 200);
  EXPECT_EQ(emulator().requests().size(), 0u);
  EXPECT_EQ(emulator().state()["users"].size(), 0u);
  auto info = call("GET", "/__emulator/info").json();
  EXPECT_EQ(info["port"], emulator().port());
  EXPECT_EQ(info["env"]["FIREBASE_AUTH_EMULATOR_HOST"],
            "127.0.0.1:" + std::to_string(emulator().port()));
}

TEST_F(Emu, EarlyCloseIsRecorded) {
  // The server never answers this request, so the client is the one that closes.
  emulator().add_rule({{"match", {{"route", "readme"}}}, {"stall", true}});
  // The time-out is expected and its kind is tested elsewhere, so the exception is dropped here.
  try {
    net::Request r;
    r.url = emulator().base_url() + "/README.md";
    r.timeout = 0.2;
    rt::run_until_complete(
        [](net::Request q) -> rt::Async<void> { co_await net::request(std::move(q)); }(r));
  } catch (const rt::RequestError&) {
  }
  // A big paced reply the client gives up on.
  emulator().add_rule({{"match", {{"route", "package_index"}}},
                       {"reply", {{"body_text", std::string(4 << 20, 'x')}}},
                       {"chunk_ms", 100},
                       {"chunk_bytes", 1 << 20}});
  try {
    net::Request r;
    r.url = emulator().base_url() + "/pypi/velkor/json";
    // The reply is 4 MiB, sent in pieces of 1 MiB with pauses, so the client passes this limit and
    // leaves while the server still has data to send.
    r.max_body = 1024;
    rt::run_until_complete(
        [](net::Request q) -> rt::Async<void> { co_await net::request(std::move(q)); }(r));
  } catch (const rt::RequestError&) {
  }
  // The client returns before the server has noticed the closed connection, so the record is read
  // repeatedly, for about two seconds at most.
  bool early = false;
  for (int i = 0; i < 100 && !early; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    early = emulator().requests("package_index").back()["client_closed_early"] == true;
  }
  EXPECT_TRUE(early);
}

TEST(EmulatorProgram, ReadyLineEnvFileAndCleanStop) {
  // HOME is the temporary folder of this test program, so the file goes away with it.
  std::string env_file = std::string(std::getenv("HOME")) + "/emu.env";
  velkor::testing::EmulatorProcess proc({"--env-file", env_file});
  struct stat st{};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  // The mask takes the file type out of the mode; what is left must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(env_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quotes and the line end are part of the search, so the value must be exactly this address
  // with nothing after it.
  EXPECT_NE(text.find("VELKOR_PACKAGE_INDEX_URL='" + proc.base_url() + "'\n"), std::string::npos);
  // Every client setting of an offline run, none of them a placeholder the client refuses.
  for (const char* name :
       {"FIREBASE_AUTH_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST", "VELKOR_FUNCTIONS_BASE_URL",
        "VELKOR_SITE_URL", "VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", "VELKOR_FIREBASE_API_KEY",
        "VELKOR_FIREBASE_PROJECT_ID", "VELKOR_AUTH_HEADER_NAME", "VELKOR_ENCRYPTED_AUTH_KEY",
        "VELKOR_ENCRYPTION_HEADER_NAME", "VELKOR_API_VERSION"}) {
    // The name must begin a line, so that it is not found inside a longer name; the line break put
    // before the text lets the very first line match too.
    EXPECT_NE(("\n" + text).find(std::string("\n") + name + "='"), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("REPLACE_ME"), std::string::npos);
  EXPECT_EQ(text.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), std::string::npos);
  EXPECT_NE(text.find("VELKOR_FIREBASE_PROJECT_ID='" + sc::setting(sc::FIREBASE_PROJECT_ID) + "'"),
            std::string::npos);
  // Built by hand, because call() talks to the shared emulator and not to the process started
  // here.
  net::Request r;
  r.method = "POST";
  r.url = proc.base_url() + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=x";
  r.body = net::Body::of_json({{"email", "cli@b.test"}, {"password", "secret1"}});
  auto resp = rt::run_until_complete([](net::Request q) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(q));
  }(r));
  EXPECT_TRUE(resp.json().contains("idToken"));
  net::Request list;
  list.url = proc.base_url() + "/__emulator/requests";
  auto listed = rt::run_until_complete([](net::Request q) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(q));
  }(list));
  // The sign-up is the first record; the listing request does not appear before it.
  EXPECT_EQ(listed.json()["requests"][0]["route"], "identity.signUp");
  // An exit status of 0 means the program ended in good order after the stop signal.
  EXPECT_EQ(proc.stop(), 0);
}

TEST(EmulatorProgram, HelpNamesTheFlagsTheEnvFileAndTheSeed) {
  const std::string prog = velkor::testing::EmulatorProcess::program();
  const std::string out = std::string(std::getenv("HOME")) + "/help.txt";
  // std::system gives a wait status from which the exit code must be extracted, and it returns no
  // output, so the help goes through a file.
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --help > " + out).c_str())), 0);
  std::ifstream in(out);
  const std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* flag : {"--host", "--port", "--key-file", "--seed", "--env-file",
                           "--max-recorded", "--verbose", "--help"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  // Every variable the env file holds.
  for (const auto& [name, value] : velkor::testing::emulator().client_env())
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // The keys a seed file may hold, and the prefix of the control endpoints.
  for (const char* key : {"users", "credit_codes", "documents", "readme", "package_index", "script",
                          "model_scripts", "model_settings", "/__emulator/"})
    EXPECT_NE(help.find(key), std::string::npos) << key;
}

// The field names of a reply type, its record lists' own included.
void collect_fields(const velkor::platform::schema::RecordType& type,
                    std::vector<std::string>& out) {
  // Goes depth first and appends to out, so a caller that wants one type's names passes an empty
  // list. Each name comes before those of the record it contains. A type that contained itself
  // would never end here.
  for (const auto& f : type.fields()) {
    out.emplace_back(f.name);
    if (f.record) collect_fields(*f.record, out);
  }
}

// The lane format in brief: every reply type the goal and /init use with its fields as the
// client knows them, and an example lane that the emulator takes.
TEST(EmulatorProgram, HelpGivesTheLaneFormat) {
  const std::string prog = velkor::testing::EmulatorProcess::program();
  const std::string out = std::string(std::getenv("HOME")) + "/help.txt";
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --help > " + out).c_str())), 0);
  std::ifstream in(out);
  const std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes the reply types from the client's own table, so a type added there fails this test until
  // the help describes it.
  for (const auto& [name, type] : velkor::reply_schemas::REPLY_SCHEMAS_MAP) {
    SCOPED_TRACE(std::string(name));
    // Two blanks before the name and one after it tie the match to an entry of the list and not to
    // a mention in a sentence.
    EXPECT_NE(help.find("  " + std::string(name) + " "), std::string::npos);
    std::vector<std::string> fields;
    collect_fields(*type, fields);
    // The quotes keep a short field name from matching an ordinary word of the help.
    for (const auto& f : fields) EXPECT_NE(help.find('"' + f + '"'), std::string::npos) << f;
  }
  for (const char* word : {"prompt_contains", "llm_family", "repeat_last", "tool_calls",
                           "structured", "fetch_summaries", "view_file", "safe_shell"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  const std::string intro = "One lane:\n";
  const std::size_t from = help.find(intro);
  ASSERT_NE(from, std::string::npos);
  const std::size_t start = from + intro.size();
  // The example runs from the line after the heading to the next blank line. Parsing throws when
  // it is not valid JSON, which fails the test.
  const Json lane = Json::parse(help.substr(start, help.find("\n\n", start) - start));
  // This test has no fixture that resets, so it clears the shared emulator before adding the lane,
  // and again afterwards so that the lane cannot answer a later test.
  velkor::testing::reset_emulator();
  EXPECT_FALSE(emulator().add_model_lane(lane).empty());
  velkor::testing::reset_emulator();
}

// The help as one line of words: its wrapping taken out.
std::string help_words() {
  const std::string prog = velkor::testing::EmulatorProcess::program();
  const std::string out = std::string(std::getenv("HOME")) + "/help.txt";
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --help > " + out).c_str())), 0);
  std::ifstream in(out);
  const std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every run of blanks and line breaks becomes one blank, so a phrase is found wherever the help
  // happens to wrap it.
  return std::regex_replace(help, std::regex("\\s+"), " ");
}

Json golden(const std::string& rel) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tests/velkor/golden/" + rel);
  // Parsing an unopened stream throws, so a missing golden file fails the test instead of giving
  // an empty schema.
  return Json::parse(in);
}

// What a lane author trips over: a whole number where the schema asks for an integer, and the
// tools the code-writing step offers, each with the arguments the catalogue requires.
TEST(EmulatorProgram, HelpNamesWholeNumbersAndTheCodeStepsTools) {
  const std::string help = help_words();
  std::size_t integers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/velkor/golden/reply_schemas")) {
    const Json schema = golden("reply_schemas/" + entry.path().filename().string());
    // A schema keeps its nested records under "$defs", so these are checked along with the outer
    // one.
    std::vector<Json> records = {schema};
    if (schema.contains("$defs"))
      for (const auto& [name, def] : schema["$defs"].items()) records.push_back(def);
    for (const Json& record : records) {
      const Json properties = record.value("properties", Json::object());
      for (const auto& [field, property] : properties.items()) {
        // A property that refers to another record has no type of its own and gives "", so it is
        // passed over here.
        if (property.value("type", "") != "integer") continue;
        ++integers;
        SCOPED_TRACE(entry.path().filename().string() + ": " + field);
        // The help shows a field as its quoted name followed by a description in angle brackets;
        // the lines below cut out the part between the brackets, so the words must belong to this
        // very field.
        const std::string named = "\"" + field + "\": <";
        const std::size_t at = help.find(named);
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + named.size();
        const std::string value = help.substr(from, help.find('>', from) - from);
        EXPECT_NE(value.find("a whole number"), std::string::npos) << value;
      }
    }
  }
  // Guards against passing without a check: with no integer found, the loop above would have
  // tested nothing.
  EXPECT_GT(integers, 0u);

  // A list of what is still to be found: each tool met in the catalogue is taken out, so whatever
  // remains at the end is offered but not described there.
  std::vector<std::string> offered;
  for (const auto tool : velkor::implement_goal::TOOLS) offered.emplace_back(tool);
  for (const Json& tool : golden("tool_schemas/TOOL_SCHEMAS.json")) {
    const std::string name = tool.at("name");
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
    std::string arguments;
    // Joins the required names as "a", "b"; a tool that requires nothing gives an empty pair of
    // braces.
    for (const Json& argument : tool.at("parameters").value("required", Json::array()))
      arguments += (arguments.empty() ? "\"" : ", \"") + argument.get<std::string>() + "\"";
    // The blank before the name keeps it from matching the end of a longer tool name.
    EXPECT_NE(help.find(" " + name + " {" + arguments + "}"), std::string::npos) << name;
    offered.erase(std::find(offered.begin(), offered.end(), name));
  }
  // Every tool offered is in the catalogue.
  EXPECT_EQ(offered, std::vector<std::string>{});
  // The help tells the author that safe_shell is not available in this step, so the list of tools
  // must agree.
  EXPECT_EQ(std::count(velkor::implement_goal::TOOLS.begin(), velkor::implement_goal::TOOLS.end(),
                       "safe_shell"),
            0);
  EXPECT_NE(help.find("open_shell {\"command\", \"reason\"} (not safe_shell)"), std::string::npos);
}

// Every model call of a goal is in the help with its kind, format and tools; the calls that share
// kind and format are told apart by a phrase that their own prompt holds and the others' do not;
// the help says that a repair's word is checked by running the check again, and what a call
// without a lane gets and how velkor shows it.
TEST(EmulatorProgram, HelpNamesEveryModelCallOfAGoal) {
  const std::string help = help_words();
  struct Call {
    std::string row;  // the call's row, its wrapping taken out
    // Empty when the row itself already says what the call offers, or when it offers nothing.
    std::vector<std::string> tools;
  };
  // The texts are matched against help_words(), so they have single blanks where the help may have
  // line breaks.
  const std::vector<Call> calls = {
      {"summaries structured, Summaries; the goal's re-summarising, at its start:", {}},
      {"selection tools, Selections;", {}},
      {"questions tools, Questions;", {}},
      {"restatement structured, ClarifiedGoal;", {}},
      {"proposal tools, Proposal these three offer fetch_summaries {\"filepaths\"}, view_file "
       "{\"filepath\"} and safe_shell {\"command\"}",
       {}},
      {"code tools, GoalDeltas;", {}},
      {"failing tests structured, FailedTestList;", {}},
      {"test repair tools, format \"\";",
       {"fetch_summaries", "view_file", "patch_file", "save_file", "remove_file", "pattern_replace",
        "open_shell"}},
      {"lint repair tools, format \"\";",
       {"view_file", "patch_file", "pattern_replace", "open_shell"}},
      {"build repair tools, format \"\"; when the build command fails (prompt_contains \"build "
       "assistant\"); the lint repair's four tools",
       {}},
      {"headline text, format \"\";", {}},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.row);
    // The blank in front makes the row begin at a word.
    const std::size_t at = help.find(" " + call.row);
    ASSERT_NE(at, std::string::npos);
    if (call.tools.empty()) continue;
    std::string listed;
    for (const auto& tool : call.tools) listed += (listed.empty() ? "" : ", ") + tool;
    // Searching from the row onwards skips the lists of earlier rows, and the semicolon makes the
    // list end where expected, so an extra tool at its end is noticed.
    EXPECT_NE(help.find("tools " + listed + ";", at), std::string::npos) << listed;
  }

  // The phrase of each call that has no format of its own, against every such prompt.
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped(app);
  // The test repair's prompt is built from the app, so the project needs a test command.
  app.project_config = Json{{"testing", {{"command", "make test"}}}};
  velkor::utils::ShellResult failed;
  failed.command = "make";
  // A status other than 0, since the build repair's prompt is about a command that failed.
  failed.returncode = 2;
  // The prompts come from the client's own builders, so rewording one there fails this test when
  // the help's phrase no longer fits.
  const std::vector<std::pair<std::string, std::string>> prompts = {
      {"fix the following test", velkor::repair_tests::build_prompt(app, "t::a")},
      {"linting assistant", velkor::lint_check::build_prompt("ruff check", "ruff --fix", {"a.py"})},
      {"build assistant", velkor::build_check::build_prompt("make", failed)},
      {"single-line summaries", velkor::goal_headline::build_one_line_goal_prompt("greet")},
  };
  for (const auto& [phrase, own] : prompts) {
    SCOPED_TRACE(phrase);
    EXPECT_NE(help.find("prompt_contains \"" + phrase + "\""), std::string::npos);
    // Every phrase is tried on every prompt, 16 pairs in all: it must be found in its own prompt
    // and in none of the other three, or a lane would answer the wrong call.
    for (const auto& [other_phrase, prompt] : prompts)
      EXPECT_EQ(prompt.find(phrase) != std::string::npos, other_phrase == phrase) << other_phrase;
  }

  EXPECT_NE(help.find("A repair's word is checked, not taken: after the last repair session the "
                      "check runs again"),
            std::string::npos);
  EXPECT_NE(help.find("gets status 500 with \"No scripted model reply for this request\""),
            std::string::npos);
  // "<port>" is literal text in the help, standing for the number that differs from run to run.
  EXPECT_NE(help.find("\"Failed to call generic proxy: Server error '500 Internal Server Error' "
                      "for url 'http://127.0.0.1:<port>/functions/v1_generic_proxy'\""),
            std::string::npos);
}

// A seed that cannot be used names the key at fault and the reason.
TEST(EmulatorProgram, BadSeedNamesTheKey) {
  const std::string prog = velkor::testing::EmulatorProcess::program();
  const std::string dir = std::getenv("HOME");
  struct Row {
    const char* seed;
    const char* message;
  };
  // Positions count from 0: in the third row the first user is valid and the error is at users[1].
  // The last row is not JSON at all, so it gets a place instead of a key: in its second line the
  // closing brace, where a value should be, is the 13th character.
  for (const auto& row : {
           Row{R"({"user": []})", "the seed: unknown key 'user'"},
           Row{R"({"users": {}})", "users: must be a list"},
           Row{R"({"users": [{"email": "a@b"}, {"uid": "x"}]})", "users[1].email: is required"},
           Row{R"({"users": [{"email": 5}]})", "users[0].email: must be a text"},
           Row{R"({"users": [{"email": "a@b", "billing": {"balance": "1"}}]})",
               "users[0].billing.balance: must be a number"},
           Row{R"({"users": [{"email": "a@b", "pasword": "x"}]})",
               "users[0]: unknown key 'pasword'"},
           Row{R"({"credit_codes": [{"code": "A"}]})", "credit_codes[0].amount: is required"},
           Row{R"({"credit_codes": [{"code": "A", "amount": "x"}]})",
               "credit_codes[0].amount: must be a number"},
           Row{R"({"credit_codes": [{"code": " ", "amount": 1}]})",
               "credit_codes[0].code: must be a text that is not blank"},
           Row{R"({"documents": {"billing/u": {"fields": 3}}})",
               "documents['billing/u'].fields: must be typed values"},
           Row{R"({"script": [{"match": {"route": 5}}]})", "script[0]: match.route must be text"},
           Row{R"({"script": [{"match": {"route": "x", "method": 5}, "drop": true}]})",
               "script[0]: type must be string, but is number"},
           Row{R"({"model_settings": {"shape_check": "maybe"}})",
               "model_settings: model settings: shape_check must be reject or record"},
           Row{"{\"users\": [\n  {\"email\": }\n]}", "line 2 column 13"},
       }) {
    SCOPED_TRACE(row.seed);
    const std::string seed = dir + "/seed.json";
    // The temporary stream closes at once, so the program reads a complete file; each row
    // overwrites the one before.
    std::ofstream(seed) << row.seed;
    const std::string err = dir + "/seed.err";
    // Status 2 stands for unusable input, as with the bad arguments further down.
    EXPECT_EQ(WEXITSTATUS(std::system((prog + " --seed " + seed + " 2>" + err).c_str())), 2);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The message must name the program and the file before it comes to the key.
    EXPECT_NE(text.find("velkor-backend-emulator: invalid seed file " + seed + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(row.message), std::string::npos) << text;
  }
}

// SIGTERM and SIGINT stop the program promptly, with a connection still open, and the env file
// goes with it. The bound is a hang guard, ten times what a stop needs.
TEST(EmulatorProgram, SignalsStopItPromptly) {
  // Each signal gets a process and an env file of its own, so the second round does not depend on
  // how the first ended.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string env_file = std::string(std::getenv("HOME")) + "/stop.env";
    velkor::testing::EmulatorProcess proc({"--env-file", env_file});
    // A connection the server holds: a request whose reply stalls until the peer goes.
    net::Request rule;
    rule.method = "POST";
    // The rule has to go over HTTP, because this emulator runs in another process.
    rule.url = proc.base_url() + "/__emulator/script";
    rule.body = net::Body::of_json({{"match", {{"route", "readme"}}}, {"stall", true}});
    rt::run_until_complete(
        [](net::Request q) -> rt::Async<void> { (void)co_await net::request(std::move(q)); }(rule));
    // The request blocks until the connection ends, so it needs a thread of its own while this one
    // sends the signal.
    std::thread held([&] {
      net::Request r;
      r.url = proc.base_url() + "/README.md";
      // Longer than the bound of 10 s below, so a stop that merely waited for the client to give
      // up would be too slow to pass.
      r.timeout = 30;
      // An exception that left the thread's function would end the whole test program.
      try {
        rt::run_until_complete([](net::Request q) -> rt::Async<void> {
          (void)co_await net::request(std::move(q));
        }(r));
      } catch (const std::exception&) {
        // The server closed it: expected.
      }
    });
    // Gives the request time to reach the server; a signal sent sooner might find no open
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const int status = proc.stop(sig);
    // Taken before the join, so the time the client needs to finish is not counted.
    const auto took = std::chrono::steady_clock::now() - start;
    held.join();
    // Shows that the program caught the signal and ended by itself; a process killed by it would
    // have no exit status of its own.
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, std::chrono::seconds(10));
    // access fails once the file is gone, so the result must not be 0.
    EXPECT_NE(::access(env_file.c_str(), F_OK), 0) << "the env file outlived the emulator";
  }
}

TEST(EmulatorProgram, BadArgumentsAndSeed) {
  std::string prog = velkor::testing::EmulatorProcess::program();
  std::string seed = std::string(std::getenv("HOME")) + "/seed.json";
  // The value after "email" is missing, so the file is not valid JSON.
  std::ofstream(seed) << "{\"users\": [\n  {\"email\": }\n]}";
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --bogus 2>/dev/null").c_str())), 2);
  // An address that would listen on all interfaces is refused like an unknown flag.
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --host 0.0.0.0 2>/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --seed " + seed + " 2>/dev/null").c_str())), 2);
  // A seed file that does not exist ends with the same status as one that cannot be parsed.
  EXPECT_EQ(WEXITSTATUS(std::system((prog + " --seed /nonexistent/seed.json 2>/dev/null").c_str())),
            2);
}
