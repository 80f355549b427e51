/*
 * Talks to the backend over HTTP: account sign-in and sign-up, document reads and writes, token
 * refresh and calls to backend functions. Each operation builds a request or a JSON body and ends
 * in one shared sender, which applies the time-out, turns error statuses into exceptions and
 * parses the reply as JSON. The session's ID and refresh tokens live in the application object.
 * Calls that need the user's token first check its expiry, refresh it if it is close and read it
 * again afterwards, because a failed refresh clears both tokens. Document paths and ids are
 * checked before they become part of a URL.
 */
#include "velkor/backend/firebase.hpp"

#include <sodium.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::firebase {

namespace net = platform::net;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace logging = platform::runtime::logging;

namespace {

constexpr const char* MISSING_TOKEN = "Authentication token requested but not available.";

// One request on its own connection; the time-out bounds the whole exchange. The reply's body is
// decoded while nothing else holds the connection (the net layer closed it already).
Async<Json> send(net::Request req, double timeout) {
  // The same limit is given to the net layer and, in wait_for, to the awaited request as a whole.
  req.timeout = timeout;
  // Error statuses must arrive as exceptions: register_new_user_in_firestore recognises a missing
  // document by the HttpStatusError with status 404.
  req.raise_for_status = true;
  // A redirect is not followed, so the body and the Authorization header go only to the address
  // the caller built.
  req.follow_redirects = false;
  // Taken before req is moved into the request below. The redacted form is used because these URLs
  // can carry the API key in their query.
  const std::string where = net::parse_url(req.url).redacted();
  net::Response resp;
  bool timed_out = false;
  try {
    resp = co_await rt::wait_for(net::request(std::move(req)), timeout);
  } catch (const rt::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    throw rt::RequestError(
        rt::RequestError::Kind::TIMEOUT,
        "timed out after " + text::float_repr(timeout) + " s waiting for " + where);
  }
  co_return resp.json();
}

// For the identity endpoints, which are authorised by the key in the URL and, where needed, an
// idToken in the body. No Authorization header is set here.
Async<Json> post_json(std::string url, Json body) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = net::Body::of_json(std::move(body));
  co_return co_await send(std::move(req), DEFAULT_TIMEOUT_SECONDS);
}

// The operation follows a colon rather than a slash: "signUp" gives
// ".../v1/accounts:signUp?key=...".
std::string identity_url(std::string_view op) {
  return firebase_config::IDENTITY_BASE_URL() + "/v1/accounts:" + std::string(op) +
         "?key=" + firebase_config::FIREBASE_API_KEY();
}

// The body of a sign-in or sign-up with a password: both ask for the session's tokens back.
Json password_body(std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["returnSecureToken"] = true;
  return body;
}

// Collections and documents alternate along a path, so the number of segments tells which one it
// names: "users" has one and is a collection, "users/u1" has two and is a document. Segments are
// checked before the count, so a bad id is reported first.
void check_path(std::string_view path, bool document) {
  const auto segments = text::split(path, "/");
  for (const auto& s : segments) detail::check_id(s);
  const bool even = segments.size() % 2 == 0;
  // Throws when the wanted kind and the parity disagree: a document path of three segments has
  // even == false and is refused, as is a collection path of two.
  if (document != even) {
    throw rt::ValueError(document ? "A document path needs an even number of segments"
                                  : "A collection path needs an odd number of segments");
  }
}

// Sends one document-store call with the user's token. data is the map of fields in the store's
// typed form, such as {"email": {"stringValue": "..."}}, and is wrapped in "fields" here. With
// nullopt, as for GET and DELETE, the request has no body.
Async<Json> document_request(std::string method, std::string url, std::string id_token,
                             std::optional<Json> data) {
  net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + id_token);
  if (data) {
    Json body = Json::object();
    body["fields"] = std::move(*data);
    req.body = net::Body::of_json(std::move(body));
  }
  co_return co_await send(std::move(req), DEFAULT_TIMEOUT_SECONDS);
}

// Holds the replacement clock from detail::set_wall_clock. While it is empty, now_seconds uses the
// system clock.
std::function<double()>& wall_clock() {
  static std::function<double()> clock;
  return clock;
}

double now_seconds() {
  if (const auto& clock = wall_clock()) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Python's int() of a claim value; nullopt when it would raise.
std::optional<std::int64_t> python_int(const Json& v) {
  // A boolean counts as a number, as in Python: true gives 1 and false gives 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // The fraction is cut toward zero, so 1700000000.9 gives 1700000000. Infinities, NaN and
    // magnitudes from 9.2e18 up are refused before the cast, because converting a double outside
    // the 64-bit range (about 9.22e18) is undefined behaviour.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return text::parse_int(v.get<std::string>());
  return std::nullopt;
}

// A member of the refresh reply as a token field: absent or null is none.
std::optional<std::string> token_member(const Json& reply, const char* key) {
  // The errors thrown here reach refresh_session, which treats a malformed reply like a failed
  // refresh.
  if (!reply.is_object()) throw rt::ValueError("The token refresh reply is not an object");
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw rt::ValueError(std::string("The token refresh reply's ") + key + " is not a text");
  return it->get<std::string>();
}

// Padded URL-safe Base64, strictly: only the alphabet, the padding a length of a multiple of 4
// needs and nothing after it, and zero bits after the last byte. The claims are read on every
// token check, so this runs in a table rather than through libsodium's constant-time decoder.
std::optional<std::string> urlsafe_b64decode(std::string_view in) {
  // Built once, on the first call. Bytes outside the alphabet stay -1, and that includes '=', so
  // padding in the middle of the text is refused in the loop below.
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
  const std::size_t data = in.size() - padding;
  // The outer modulo makes a full last group need no padding. "QUI=" has three data characters and
  // needs one '='; "====" has none, needs zero and is refused.
  if (padding != (4 - data % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(data * 3 / 4);
  // acc collects six bits per character and bits counts those not yet written out. For "QUI=" (16,
  // 20, 8), the second character makes acc 1044 with 12 bits, giving byte 1044 >> 4 = 65 and
  // leaving 4. The third makes 66824 with 10 bits, giving (66824 >> 2) & 0xFF = 66. The result is
  // "AB". Old high bits shifted out of acc were already written.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left after the last byte must be zero, so that two texts cannot stand for the same bytes:
  // "QUI=" leaves 00 and passes, "QUJ=" leaves 01 and is refused.
  if ((acc & ((1U << bits) - 1U)) != 0) return std::nullopt;
  return out;
}

// An empty token counts as missing, just like none.
bool present(const std::optional<std::string>& s) {
  return s.has_value() && !s->empty();
}

// Names are compared without regard to case, and a match keeps its place and spelling while its
// value is replaced. A later call therefore wins over an earlier one instead of adding a second
// header.
void set_header(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (net::iequals(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

// Shows the last four characters only when more than eight exist: "ABCDEFGH12" becomes "***GH12",
// while a code of eight or fewer shows none of its characters.
std::string mask_credit_code(std::string_view code) {
  if (text::length(code) > 8) return "***" + text::slice(code, -4);
  return "***";
}

// ---- identity ----

Async<Json> auth_sign_in(std::string email, std::string password) {
  co_return co_await post_json(identity_url("signInWithPassword"),
                               password_body(std::move(email), std::move(password)));
}

Async<Json> auth_sign_up(std::string email, std::string password) {
  co_return co_await post_json(identity_url("signUp"),
                               password_body(std::move(email), std::move(password)));
}

// Shares its endpoint with send_password_reset_email; requestType selects the kind of mail. This
// one identifies the account by its token, whereas the reset takes only the address, since that
// user cannot sign in.
Async<Json> verify_email(std::string id_token) {
  Json body = Json::object();
  body["requestType"] = "VERIFY_EMAIL";
  body["idToken"] = std::move(id_token);
  co_return co_await post_json(identity_url("sendOobCode"), std::move(body));
}

Async<Json> send_password_reset_email(std::string email) {
  Json body = Json::object();
  body["requestType"] = "PASSWORD_RESET";
  body["email"] = std::move(email);
  co_return co_await post_json(identity_url("sendOobCode"), std::move(body));
}

Async<Json> get_auth_user_data(std::string id_token) {
  Json body = Json::object();
  body["idToken"] = std::move(id_token);
  const Json reply = co_await post_json(identity_url("lookup"), std::move(body));
  // Stays null when the reply is not an object or has no "users", so both cases end in the error
  // for missing user data.
  Json users;
  if (reply.is_object() && reply.contains("users")) users = reply.at("users");
  if (!platform::misc::truthy(users))
    throw rt::ValueError("No user data found for the provided idToken.");
  // Catches a non-empty value of another kind, such as an object, before it is indexed as a list.
  // Only the first account is returned.
  if (!users.is_array()) throw rt::ValueError("The account lookup reply's users is not a list");
  co_return users.at(0);
}

// ---- document store ----

std::string get_firestore_base_url() {
  return firebase_config::FIRESTORE_HOST() + "/v1/projects/" +
         firebase_config::FIREBASE_PROJECT_ID() + "/databases/(default)/documents";
}

// With an id, the new document gets that name through the documentId parameter; with none or an
// empty one, the store picks a name. The path must name the collection, not the document.
Async<Json> create_document(std::string collection, std::optional<std::string> document_id,
                            Json data, std::string id_token) {
  check_path(collection, false);
  std::string url = get_firestore_base_url() + "/" + collection;
  if (document_id && !document_id->empty()) {
    // The id goes into the query without escaping, so it must pass the same check as a path
    // segment.
    detail::check_id(*document_id);
    url += "?documentId=" + *document_id;
  }
  co_return co_await document_request("POST", std::move(url), std::move(id_token), std::move(data));
}

Async<Json> get_document(std::string document_path, std::string id_token) {
  check_path(document_path, true);
  co_return co_await document_request("GET", get_firestore_base_url() + "/" + document_path,
                                      std::move(id_token), std::nullopt);
}

// A PATCH without an update mask replaces the whole document: stored fields that data leaves out
// are removed. Use update_document to keep them.
Async<Json> overwrite_document(std::string document_path, Json data, std::string id_token) {
  check_path(document_path, true);
  co_return co_await document_request("PATCH", get_firestore_base_url() + "/" + document_path,
                                      std::move(id_token), std::move(data));
}

Async<Json> update_document(std::string document_path, Json data, std::string id_token) {
  check_path(document_path, true);
  // An empty map would give an empty mask, and the store takes a PATCH without a mask as a full
  // overwrite, so it is refused here.
  if (!data.is_object() || data.empty()) {
    throw rt::ValueError("update_document needs a map of at least one field");
  }
  std::vector<std::string> mask;
  // Each top-level key is named in the mask, which limits the write to those fields. A map with
  // "email" and "balance" gives "updateMask.fieldPaths=email&updateMask.fieldPaths=balance".
  for (const auto& [key, value] : data.items()) mask.push_back("updateMask.fieldPaths=" + key);
  std::string url = get_firestore_base_url() + "/" + document_path + "?" + text::join(mask, "&");
  co_return co_await document_request("PATCH", std::move(url), std::move(id_token),
                                      std::move(data));
}

Async<Json> delete_document(std::string document_path, std::string id_token) {
  check_path(document_path, true);
  co_return co_await document_request("DELETE", get_firestore_base_url() + "/" + document_path,
                                      std::move(id_token), std::nullopt);
}

std::string firestore_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Floor division, so instants before 1970 also truncate toward the past.
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // C++ division rounds toward zero, so a negative remainder is moved up by one second. For -1 ms,
  // secs is 0 and frac is -1; they become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // The trailing Z is right because gmtime_r breaks the time down in UTC. tm_year counts from 1900
  // and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return buf;
}

// ---- account records ----

Json string_or_null_value(const std::optional<std::string>& value) {
  // A missing value is stored as an explicit null, so the field exists in the document either way.
  if (value) return Json{{"stringValue", *value}};
  return Json{{"nullValue", nullptr}};
}

namespace {

// A new user's account document.
Json account_record(const std::string& user_id, const std::optional<std::string>& email,
                    const std::string& created_at) {
  // Every field is wrapped in the store's type tag. created_at must already be in the form
  // firestore_timestamp returns.
  Json account = Json::object();
  account["email"] = string_or_null_value(email);
  account["user_id"] = {{"stringValue", user_id}};
  account["created_at"] = {{"timestampValue", created_at}};
  return account;
}

// A new user's billing document, with nothing to spend.
Json billing_record(const std::string& user_id, const std::optional<std::string>& email) {
  Json billing = Json::object();
  billing["user_id"] = {{"stringValue", user_id}};
  billing["email"] = string_or_null_value(email);
  billing["balance"] = {{"doubleValue", 0.0}};
  return billing;
}

}  // namespace

// The reference points into the caller's optional and is valid only while that lives unchanged. An
// empty string passes, unlike in present().
const std::string& require_signed_in(const std::optional<std::string>& value,
                                     std::string_view what) {
  if (!value) throw rt::ValueError("Not signed in: no " + std::string(what));
  return *value;
}

// Looks the account up first and goes on only if the store answers 404. A document that is found
// ends in an error, so an existing account is not written over.
Async<void> register_new_user_in_firestore(std::string user_id, std::optional<std::string> email,
                                           std::string id_token) {
  const std::string path = "users/" + user_id;
  bool is_new = false;
  try {
    co_await get_document(path, id_token);
  } catch (const rt::HttpStatusError& e) {
    // Any other status says nothing about whether the account exists, so it goes to the caller.
    if (e.status() != 404) throw;
    // Only noted here, because co_await is not allowed inside a catch handler; the documents are
    // created after it.
    is_new = true;
  }
  if (!is_new) throw rt::Error("User already exists in Firestore.");
  const std::string created_at = firestore_timestamp(std::chrono::system_clock::now());

  co_await create_document("users", user_id, account_record(user_id, email, created_at), id_token);
  // Sent only after the account document was accepted, since the first co_await throws on failure.
  co_await create_document("billing", user_id, billing_record(user_id, email), id_token);
}

// ---- session tokens ----

std::int64_t get_token_expiry(std::string_view token) {
  // Reads the "exp" claim from the middle one of the token's three parts. Every failure gives 0,
  // which ensure_valid_token sees as long expired, so an unreadable token leads to a refresh
  // rather than an error.
  try {
    const auto parts = text::split(token, ".");
    if (parts.size() != 3) return 0;  // "Invalid token format"
    std::string middle = parts[1];
    // Tokens leave out Base64 padding but the decoder insists on it. A part of 6 characters gets
    // two '=', one of 7 gets one, and one of 8 none.
    if (middle.size() % 4 != 0) middle.append(4 - middle.size() % 4, '=');
    const auto decoded = urlsafe_b64decode(middle);
    if (!decoded) return 0;
    const std::string& bytes = *decoded;
    if (!text::is_valid_utf8(bytes)) return 0;
    const Json claims = text::loads(bytes);
    if (!claims.is_object()) return 0;
    const auto it = claims.find("exp");
    if (it == claims.end()) return 0;
    return python_int(*it).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// This endpoint takes a form body rather than JSON, so the request is built here and not through
// post_json.
Async<Json> refresh_id_token(std::string refresh_token) {
  net::Request req;
  req.method = "POST";
  req.url = firebase_config::SECURE_TOKEN_BASE_URL() +
            "/v1/token?key=" + firebase_config::FIREBASE_API_KEY();
  net::Pairs form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", std::move(refresh_token));
  req.body = net::Body::of_form(std::move(form));
  co_return co_await send(std::move(req), DEFAULT_TIMEOUT_SECONDS);
}

namespace {

// Swaps both tokens for fresh ones; when the refresh fails, says so and signs the user out.
Async<void> refresh_session(env::App& app) {
  std::exception_ptr failure;
  try {
    // The refresh token is dereferenced unchecked: the caller must have made sure it is set, as
    // ensure_valid_token does.
    const Json reply = co_await refresh_id_token(*app.firebase_refresh_token);
    // Both members are read before the application is touched, so a reply with one malformed token
    // does not change half of the session.
    auto id_token = token_member(reply, "id_token");
    auto refresh_token = token_member(reply, "refresh_token");
    app.refresh_tokens(std::move(id_token), std::move(refresh_token));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    app.print("\nToken refresh failed: " + rt::error_text(failure) + ". Please log in again.",
              "red");
    // Reached for any failure above, a time-out as well as a refusal. With the tokens gone,
    // current_id_token reports the missing token instead of sending an old one.
    app.drop_tokens();
  }
}

}  // namespace

// Does nothing unless both tokens are present. Failures caught here or in refresh_session are
// printed and clear the tokens instead of being thrown, so a caller must look at the token again
// after awaiting this.
Async<void> ensure_valid_token() {
  env::App& app = env::get_app();
  if (!present(app.firebase_id_token) || !present(app.firebase_refresh_token)) co_return;
  std::exception_ptr outer;
  try {
    const std::int64_t expiry = get_token_expiry(*app.firebase_id_token);
    const auto current_time = static_cast<std::int64_t>(std::floor(now_seconds()));
    // Refreshes when fewer than 300 seconds remain: with expiry 1000, a clock of 701 leaves 299
    // and refreshes, while 700 leaves 300 and does not.
    if (expiry - current_time < 300) co_await refresh_session(app);
  } catch (const std::exception&) {
    outer = std::current_exception();
  }
  if (outer) {
    logging::error("Error checking token expiry: {}. Assuming token is invalid.",
                   rt::error_text(outer));
    app.print("\nError validating session. Please log in again.", "red");
    app.drop_tokens();
  }
}

// ---- backend functions ----

std::string get_functions_base_url() {
  // A configured override replaces the whole base address, so region, project and domain are then
  // not used.
  const std::string& override_url = firebase_config::FUNCTIONS_BASE_URL_OVERRIDE();
  if (!override_url.empty()) return override_url;
  return "https://" + firebase_config::FIREBASE_REGION() + "-" +
         firebase_config::FIREBASE_PROJECT_ID() + "." + firebase_config::FUNCTIONS_DOMAIN();
}

namespace {

// The signed-in user's ID token, refreshed first when it is about to expire.
Async<std::string> current_id_token(env::App& app) {
  if (!present(app.firebase_id_token)) throw rt::Error(MISSING_TOKEN);
  // With no refresh token this returns at once, and the ID token is used as it is.
  co_await ensure_valid_token();
  // Checked again because a failed refresh drops the tokens during the await above; without this,
  // an empty optional would be dereferenced.
  if (!present(app.firebase_id_token)) throw rt::Error(MISSING_TOKEN);
  co_return *app.firebase_id_token;
}

// The payload as the request's body: sealed to the server's key (and marked so), or plain JSON.
void set_payload(net::Request& req, Headers& headers, Json payload, bool encrypt) {
  if (encrypt) {
    // Changes headers as well as req.body, so it has to run before the headers are moved into the
    // request.
    set_header(headers, env::ENCRYPTION_HEADER_NAME(), "true");
    req.body = net::Body::of_raw(detail::sealed_box_encrypt(payload));
  } else {
    req.body = net::Body::of_json(std::move(payload));
  }
}

}  // namespace

// Headers are laid down in order of precedence: the application's key, the user's token, the
// caller's additional headers and last the encryption mark. Additional headers can thus replace
// the first two, while the mark for a sealed body cannot be overridden by them.
Async<Json> trigger_function(std::string firebase_function, Json payload, TriggerOptions options) {
  env::App& app = env::get_app();
  Headers headers;
  headers.emplace_back(env::AUTH_HEADER_NAME(), env::ENCRYPTED_AUTH_KEY());
  if (options.use_auth_token) {
    set_header(headers, "Authorization", "Bearer " + co_await current_id_token(app));
  }
  // Version and function name are joined by an underscore: version "v1" and function "ping" would
  // give ".../v1_ping".
  std::string url = get_functions_base_url() + "/" + env::API_VERSION() + "_" + firebase_function;
  if (options.additional_headers) {
    for (const auto& [name, value] : *options.additional_headers) set_header(headers, name, value);
  }
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  set_payload(req, headers, std::move(payload), options.encrypt);
  req.headers = std::move(headers);
  // The caller's limit covers only this exchange; a token refresh made earlier ran under the
  // default limit.
  co_return co_await send(std::move(req), options.timeout_seconds);
}

Async<Json> trigger_function(std::string firebase_function, Json payload, bool use_auth_token,
                             std::optional<Headers> additional_headers, double timeout_seconds,
                             bool encrypt) {
  // Initialised by position, so this list must follow the field order of TriggerOptions.
  TriggerOptions options{use_auth_token, std::move(additional_headers), timeout_seconds, encrypt};
  return trigger_function(std::move(firebase_function), std::move(payload), std::move(options));
}

namespace detail {

std::string sealed_box_encrypt(const Json& payload) {
  try {
    // sodium_init returns 1 when the library is already set up, so calling it for every payload is
    // fine; only a negative result is an error.
    if (sodium_init() < 0) throw rt::RuntimeError("libsodium could not be initialised");
    const std::string plain = text::dumps_compact(payload);
    const std::string& key_b64 = env::SEALED_BOX_SERVER_PUBLIC_KEY_B64();
    // Decoded bytes are never more than the Base64 characters, so this size suffices, and the
    // extra byte keeps the buffer non-empty for an empty key text.
    std::vector<unsigned char> key(key_b64.size() + 1);
    std::size_t key_len = 0;
    // No characters are ignored, and with a null end pointer libsodium fails unless the whole text
    // is valid Base64.
    if (sodium_base642bin(key.data(), key.size(), key_b64.data(), key_b64.size(), nullptr, &key_len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      throw rt::ValueError("Invalid Base64 in the server public key");
    }
    // crypto_box_seal takes no key length and reads exactly this many bytes, so a shorter or
    // longer key has to be stopped here.
    if (key_len != crypto_box_PUBLICKEYBYTES) {
      throw rt::ValueError("Invalid server public key length; expected 32 bytes");
    }
    // Sealing adds a one-time public key and an authentication tag, 48 bytes together: a payload
    // of 10 bytes becomes 58. Only the holder of the server's private key can open it.
    std::vector<unsigned char> sealed(plain.size() + crypto_box_SEALBYTES);
    if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), key.data()) != 0) {
      throw rt::RuntimeError("Sealing to the server public key failed");
    }
    // The encoded length includes the terminating NUL that sodium_bin2base64 writes: 58 sealed
    // bytes need 80 characters plus one, and the resize below brings 81 back to 80.
    std::string out(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), sealed.data(), sealed.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  } catch (const std::exception& e) {
    // Every failure above leaves as one error type with the same prefix, so callers need not tell
    // key, library and sealing errors apart.
    throw rt::Error(std::string("Failed to encrypt request payload: ") + e.what());
  }
}

void check_id(std::string_view id) {
  if (!text::is_safe_id(id))
    throw rt::ValueError("Invalid document id or path segment: " + text::repr(id));
}

// Passing an empty function brings the system clock back.
void set_wall_clock(std::function<double()> clock) {
  wall_clock() = std::move(clock);
}

}  // namespace detail

}  // namespace velkor::firebase
