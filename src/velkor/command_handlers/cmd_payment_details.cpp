/*
 * Requests a checkout session with the user's id and shows its link, with the box disabled in the
 * meantime. A refused request, a missing address and a std::exception meet in one failure path,
 * which prints a general line and sends the detail to analytics.
 */
#include "velkor/command_handlers/cmd_payment_details.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/command_handlers/checkout_page.hpp"
#include "velkor/core/app.hpp"

namespace velkor::command_handlers::cmd_payment_details {

namespace rt = platform::runtime;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view FALLBACK = "Failed to retrieve payment details.";
constexpr std::string_view LEAD_IN =
    "\nIf the Stripe page didn't automatically open, please click the link below:\n\n";
constexpr std::string_view PROBLEM = "\nProblem opening Stripe page, try again later.";

rt::Async<void> open_page(env::App& app) {
  std::optional<Json> failure;
  try {
    // Must come first: the user id for the request is read after this wait. A missing id is sent
    // as JSON null.
    co_await firebase::ensure_valid_token();
    const auto checkout = co_await checkout_page::request_checkout(
        Json{{"user_id", app.user_id ? Json(*app.user_id) : Json(nullptr)}}, std::string(FALLBACK));
    // Success without an address leaves nothing to show, so it is reported as "No session URL".
    if (checkout.success && !checkout.session_url.empty()) {
      checkout_page::show_checkout_link(app, checkout.session_url, LEAD_IN);
      app.print(
          "\nNote: By default, the app automatically takes a payment of $10 when your balance "
          "drops below $2. To adjust or disable this feature, please use the /auto-charge "
          "command.",
          "default");
      app.print("\nYou can also use /add-funds to add funds to your account. ", "default");
      analytics::track_payment_details_success(app.user_id);
      co_return;
    }
    failure = checkout.success ? Json("No session URL") : checkout.error_message;
  } catch (const std::exception& e) {
    failure = Json(std::string(e.what()));
  }
  app.print(PROBLEM, "red");
  // `failure` is set on both ways to this point, by the refused result or by the handler, so the
  // dereference holds.
  analytics::track_payment_details_failure(app.user_id, std::move(*failure));
}

}  // namespace

rt::Async<void> cmd_payment_details(env::App& app) {
  app.disable_input("Opening Stripe page");
  try {
    co_await open_page(app);
  } catch (...) {
    // open_page turns a std::exception from the request into a failure line; whatever still
    // escapes must not leave the box disabled.
    app.enable_input();
    throw;
  }
  app.enable_input();
}

}  // namespace velkor::command_handlers::cmd_payment_details
