/*
 * Reads a message in the text prompt and stores it as one document, offering the same text again
 * for as long as sending fails. Each round turns the submitted text into a payload, blocks the
 * input while the payload is sent, and then either ends or opens the prompt again. Failures of the
 * sending step are reported where they happen and become a plain false, which drives the loop.
 */
#include "velkor/command_handlers/cmd_feedback.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::command_handlers::cmd_feedback {
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {

detail::Clock& clock() {
  static detail::Clock c;
  return c;
}

std::chrono::system_clock::time_point now() {
  // An empty function means the system clock, so nothing has to be set in normal use.
  return clock() ? clock()() : std::chrono::system_clock::now();
}

constexpr std::string_view PROMPT = "\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)";

// Whether the feedback was recorded.
runtime::Async<bool> submit(env::App& app, Json payload) {
  // The token is read only after the refresh has been awaited, because the refresh can change it.
  // An exception from any step here becomes a printed message and the result false.
  try {
    co_await firebase::ensure_valid_token();
    // A failed refresh clears the token: nothing is sent then.
    const std::string token = firebase::require_signed_in(app.firebase_id_token, "ID token");
    co_await firebase::create_document("feedback", std::nullopt, std::move(payload), token);
    app.print("\nThank you! Your feedback has been recorded.", "green");
    analytics::track_feedback_success(app.user_id);
    co_return true;
  } catch (const std::exception& e) {
    app.print("\nThere was an error recording your feedback.: " + std::string(e.what()), "red");
    analytics::track_feedback_failure(e.what());
  }
  co_return false;
}

// Asks for the text and sends it, until it is recorded or the user sends nothing. A text that
// could not be sent waits in the prompt again, so that Ctrl+S sends it once more.
runtime::Async<void> ask_and_submit(env::App& app) {
  for (;;) {
    const std::string submitted = text::strip(co_await app.wait_for_input());
    // Only this copy is cut to the limit. The whole text stays in submitted, so after a failed
    // send a text of 12000 characters returns to the prompt in full, although 10000 were in the
    // payload.
    std::string feedback_input = detail::feedback_text(submitted);
    if (feedback_input.empty()) {
      app.print("\nFeedback submission cancelled or empty.", "yellow");
      co_return;
    }
    // Built anew in each round, so created_at is the time of this attempt and not of the first
    // one.
    Json payload = detail::feedback_payload(app, std::move(feedback_input), now());
    app.disable_input("Submitting feedback");
    if (co_await submit(app, std::move(payload))) co_return;
    app.print(PROMPT);
    app.enter_text_prompt();
    app.enable_input();
    app.set_input_text(submitted);
  }
}

}  // namespace

namespace detail {
void set_clock(Clock c) {
  clock() = std::move(c);
}

std::string feedback_text(std::string_view submitted) {
  std::string stripped = text::strip(submitted);
  // Most messages are short: count code points only when the bytes could exceed the limit.
  if (stripped.size() <= FEEDBACK_LIMIT) return stripped;
  // More bytes than the limit need not mean more code points: 6000 two-byte characters take 12000
  // bytes and still pass through here uncut.
  return text::slice(stripped, 0, static_cast<std::int64_t>(FEEDBACK_LIMIT));
}

Json feedback_payload(const env::App& app, std::string feedback,
                      std::chrono::system_clock::time_point at) {
  // Each value is wrapped in an object that names its Firestore type, as the REST format of a
  // document requires.
  Json fields = Json::object();
  fields["email"] = firebase::string_or_null_value(app.user_email);
  fields["user_id"] = firebase::string_or_null_value(app.user_id);
  fields["created_at"] = {{"timestampValue", firebase::firestore_timestamp(at)}};
  fields["feedback"] = {{"stringValue", std::move(feedback)}};
  fields["read"] = {{"booleanValue", false}};
  fields["follow_up"] = {{"booleanValue", false}};
  return fields;
}
}  // namespace detail

runtime::Async<void> cmd_feedback(env::App& app) {
  if (!app.is_logged_in()) {
    app.print("\nYou need to be logged in to provide feedback.", "red");
    co_return;
  }
  app.print(PROMPT);
  app.enter_text_prompt();
  try {
    try {
      co_await ask_and_submit(app);
    } catch (const runtime::Cancelled&) {
      logging::debug("cmd_feedback was cancelled by user (Ctrl+R or programmatic abort).");
    } catch (const std::exception& e) {
      app.print("\nAn error occurred during feedback processing: " + std::string(e.what()), "red");
      logging::exception("Error in cmd_feedback execution: {}", e.what());
    }
  } catch (...) {
    // Reached by whatever the two handlers above do not catch or throw themselves; the prompt must
    // be left on this path too before the exception goes on.
    app.back_to_command_mode();
    throw;
  }
  app.back_to_command_mode();
}

}  // namespace velkor::command_handlers::cmd_feedback
