#pragma once
// Usage events, sent to the backend's analytics function. A reporting function only starts a
// background task and returns; the task logs and drops every failure.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::analytics {

using Json = nlohmann::ordered_json;
using MaybeText = std::optional<std::string>;

// Sends one event; never raises for a failure of the sending (only cancellation passes).
platform::runtime::Async<void> send_to_google_analytics(std::string event_name,
                                                        MaybeText user_id = std::nullopt,
                                                        std::optional<Json> params = std::nullopt);

// "-" to "_", leading "/" removed, then only a-z, 0-9 and "_" kept.
std::string sanitise_command(std::string_view command);

void track_command(std::string_view command, MaybeText user_id);
void track_startup();
void track_login_success(MaybeText user_id);
void track_login_failure(std::string reason);
void track_add_funds_success(MaybeText user_id, Json amount);
void track_add_funds_failure(MaybeText user_id, Json amount, std::string reason);
void track_payment_details_success(MaybeText user_id);
void track_payment_details_failure(MaybeText user_id, Json reason);
void track_feedback_success(MaybeText user_id);
void track_feedback_failure(std::string reason);
void track_redeem_success(MaybeText user_id, std::string credit_code);
void track_redeem_failure(MaybeText user_id, std::string credit_code, std::string reason);
void track_init_success(MaybeText user_id);
void track_init_failure(MaybeText user_id, std::string reason);
void track_goal_success(MaybeText user_id);
void track_goal_failure(MaybeText user_id, std::string reason);
void track_low_balance(MaybeText user_id);

}  // namespace velkor::analytics
