#pragma once
// The backend client: sealed calls of the backend functions, session tokens, the identity calls,
// the document store and the account records. Every request opens a connection of its own, sends
// once, never retries, and closes on every path; failures reach the caller unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::firebase {

using Json = nlohmann::ordered_json;
using Headers = platform::net::Headers;
template <typename T = void>
using Async = platform::runtime::Async<T>;

// Time-out of a request that sets none, for the whole exchange, in seconds.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;

// ---- identity ----
Async<Json> auth_sign_in(std::string email, std::string password);
Async<Json> auth_sign_up(std::string email, std::string password);
Async<Json> verify_email(std::string id_token);
Async<Json> send_password_reset_email(std::string email);
// The first account record of the lookup; ValueError "No user data found for the provided
// idToken." when the reply holds none.
Async<Json> get_auth_user_data(std::string id_token);

// ---- document store ----
// "{host}/v1/projects/{project}/databases/(default)/documents".
std::string get_firestore_base_url();
// Collection names, path segments and document ids must match [A-Za-z0-9_-]{1,128}, a document
// path has an even number of segments and a collection path an odd one: ValueError before
// anything is sent otherwise. A document id that is none or empty lets the store choose.
Async<Json> create_document(std::string collection, std::optional<std::string> document_id,
                            Json data, std::string id_token);
Async<Json> get_document(std::string document_path, std::string id_token);
// PATCH without a mask: replaces the whole field set.
Async<Json> overwrite_document(std::string document_path, Json data, std::string id_token);
// PATCH with the mask of data's keys; an empty map is a ValueError (it would clear the document).
Async<Json> update_document(std::string document_path, Json data, std::string id_token);
Async<Json> delete_document(std::string document_path, std::string id_token);
// The document store's timestamp form, UTC, milliseconds truncated: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string firestore_timestamp(std::chrono::system_clock::time_point when);

// ---- account records ----
// Creates users/<uid> and billing/<uid> for a new user; Error "User already exists in Firestore."
// when the account document exists. A none e-mail is written as {"nullValue": null}.
Async<void> register_new_user_in_firestore(std::string user_id, std::optional<std::string> email,
                                           std::string id_token);
// A document store field of a text or none: {"stringValue": text} or {"nullValue": null}.
Json string_or_null_value(const std::optional<std::string>& value);
// The sign-in value that a request needs; ValueError "Not signed in: no <what>" when it is none.
const std::string& require_signed_in(const std::optional<std::string>& value,
                                     std::string_view what);

// ---- session tokens ----
// The "exp" claim of an ID token (not verified), or 0 when it cannot be read. Never raises.
std::int64_t get_token_expiry(std::string_view token);
// The secure-token service's reply, whole.
Async<Json> refresh_id_token(std::string refresh_token);
// Refreshes the application's tokens when the ID token expires within 300 seconds; on failure
// tells the user and clears firebase_id_token, user_id and firebase_refresh_token.
Async<void> ensure_valid_token();

// ---- backend functions ----
std::string get_functions_base_url();

struct TriggerOptions {
  bool use_auth_token = false;
  std::optional<Headers> additional_headers = std::nullopt;
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  bool encrypt = true;
};
// POST {base}/{API_VERSION}_{firebase_function} with the sealed payload; the decoded reply.
// Error "Authentication token requested but not available." (nothing sent) when use_auth_token
// finds no token before or after the refresh.
Async<Json> trigger_function(std::string firebase_function, Json payload, TriggerOptions options);
Async<Json> trigger_function(std::string firebase_function, Json payload,
                             bool use_auth_token = false,
                             std::optional<Headers> additional_headers = std::nullopt,
                             double timeout_seconds = DEFAULT_TIMEOUT_SECONDS, bool encrypt = true);

// A credit code as logs show it: "***" and its last 4 characters when it is longer than 8
// characters, else "***". Requests keep the code whole; only logs mask it.
std::string mask_credit_code(std::string_view code);

namespace detail {
// The sealed body: Base64 of crypto_box_seal(compact ASCII JSON of payload) to the server key.
// Error "Failed to encrypt request payload: <reason>" on any failure.
std::string sealed_box_encrypt(const Json& payload);
// Raises ValueError unless id matches [A-Za-z0-9_-]{1,128}.
void check_id(std::string_view id);
// The wall clock of ensure_valid_token, seconds since the epoch; an empty function restores it.
void set_wall_clock(std::function<double()> clock);
}  // namespace detail

}  // namespace velkor::firebase
