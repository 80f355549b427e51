/*
 * Builds usage events in the payload form of Google Analytics and passes them to the backend's
 * analytics function. The track functions each choose an event name and its parameters and give
 * them to start, which runs the send coroutine as a background task, so the caller does not wait
 * for the network. The coroutine assembles the payload, logs a masked copy and then sends the
 * whole one. No state is kept here between events.
 */
#include "velkor/backend/analytics.hpp"

#include <exception>
#include <string>
#include <utility>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::analytics {

namespace logging = platform::runtime::logging;

namespace {

// The payload as the log shows it: credit codes masked (the request keeps them whole).
std::string loggable(Json payload) {
  // The payload came in by value, so the masking changes this copy and not the one about to be
  // sent.
  for (auto& event : payload["events"]) {
    auto& params = event["params"];
    if (params.is_object() && params.contains("credit_code") && params["credit_code"].is_string()) {
      params["credit_code"] = firebase::mask_credit_code(params["credit_code"].get<std::string>());
    }
  }
  return platform::text::dumps(payload);
}

// The arguments are moved into the coroutine's own by-value parameters, so the task owns its texts
// and can outlive the caller's.
void start(std::string event_name, MaybeText user_id, std::optional<Json> params) {
  utils::background_task(
      send_to_google_analytics(std::move(event_name), std::move(user_id), std::move(params)),
      "analytics");
}

// An initializer list holds its items as const, so each value is copied into the object. Items
// keep their order, and a repeated key would keep the last value.
Json params_of(std::initializer_list<std::pair<const char*, Json>> items) {
  Json p = Json::object();
  for (const auto& [k, v] : items) p[k] = v;
  return p;
}

}  // namespace

platform::runtime::Async<void> send_to_google_analytics(std::string event_name, MaybeText user_id,
                                                        std::optional<Json> params) {
  // Building and logging the payload also sit inside the try, so an exception there ends in the
  // same warning as a failed request.
  try {
    Json event = Json::object();
    event["name"] = event_name;
    // An event without parameters carries an empty map, not null.
    event["params"] = params ? std::move(*params) : Json::object();
    Json payload = Json::object();
    payload["measurement_id"] = env::GA_MEASUREMENT_ID();
    payload["client_id"] = "velkor_console";
    payload["events"] = Json::array({std::move(event)});
    // Without a user the key is left out, not sent as null.
    if (user_id) payload["user_id"] = *user_id;
    // This must come before the call below, which moves the payload away.
    logging::info("Sending analytics event '{}' with payload: {}", event_name, loggable(payload));
    firebase::TriggerOptions options;
    // No token is asked for, because events such as vc_startup and vc_login_fail go out without a
    // user.
    options.use_auth_token = false;
    co_await firebase::trigger_function(std::string(enums::FirebaseFunction::ANALYTICS.value()),
                                        std::move(payload), std::move(options));
  } catch (const std::exception& e) {
    logging::warning_exception("Failed to send analytics event '{}': {}", event_name, e.what());
  }
}

// Letters outside a-z are dropped, not lowered: "/add-funds" gives "add_funds", but "/Add-funds"
// gives "dd_funds".
std::string sanitise_command(std::string_view command) {
  std::string s = platform::text::replace(command, "-", "_");
  const auto first = s.find_first_not_of('/');
  // A command of slashes only, or an empty one, has no first character to keep and becomes an
  // empty text.
  s = first == std::string::npos ? std::string() : s.substr(first);
  std::string out;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  return out;
}

void track_command(std::string_view command, MaybeText user_id) {
  start("vc_cmd_" + sanitise_command(command), std::move(user_id), std::nullopt);
}
void track_startup() {
  start("vc_startup", std::nullopt, std::nullopt);
}
void track_login_success(MaybeText user_id) {
  start("vc_login_success", std::move(user_id), std::nullopt);
}
void track_login_failure(std::string reason) {
  start("vc_login_fail", std::nullopt, params_of({{"reason", std::move(reason)}}));
}
void track_add_funds_success(MaybeText user_id, Json amount) {
  start("vc_add_funds_success", std::move(user_id), params_of({{"amount", std::move(amount)}}));
}
void track_add_funds_failure(MaybeText user_id, Json amount, std::string reason) {
  start("vc_add_funds_fail", std::move(user_id),
        params_of({{"amount", std::move(amount)}, {"reason", std::move(reason)}}));
}
void track_payment_details_success(MaybeText user_id) {
  start("vc_payment_details_success", std::move(user_id), std::nullopt);
}
void track_payment_details_failure(MaybeText user_id, Json reason) {
  start("vc_payment_details_fail", std::move(user_id), params_of({{"reason", std::move(reason)}}));
}
void track_feedback_success(MaybeText user_id) {
  start("vc_feedback_success", std::move(user_id), std::nullopt);
}
void track_feedback_failure(std::string reason) {
  start("vc_feedback_fail", std::nullopt, params_of({{"reason", std::move(reason)}}));
}
// The request carries the code in full; loggable masks it for the log by the key "credit_code", so
// renaming that key here would put the whole code in the log.
void track_redeem_success(MaybeText user_id, std::string credit_code) {
  start("vc_redeem_success", std::move(user_id),
        params_of({{"credit_code", std::move(credit_code)}}));
}
void track_redeem_failure(MaybeText user_id, std::string credit_code, std::string reason) {
  start("vc_redeem_fail", std::move(user_id),
        params_of({{"credit_code", std::move(credit_code)}, {"reason", std::move(reason)}}));
}
void track_init_success(MaybeText user_id) {
  start("vc_init_success", std::move(user_id), std::nullopt);
}
void track_init_failure(MaybeText user_id, std::string reason) {
  start("vc_init_fail", std::move(user_id), params_of({{"reason", std::move(reason)}}));
}
void track_goal_success(MaybeText user_id) {
  start("vc_goal_success", std::move(user_id), std::nullopt);
}
void track_goal_failure(MaybeText user_id, std::string reason) {
  start("vc_goal_fail", std::move(user_id), params_of({{"reason", std::move(reason)}}));
}
void track_low_balance(MaybeText user_id) {
  start("vc_low_balance", std::move(user_id), std::nullopt);
}

}  // namespace velkor::analytics
