/*
 * Checks the requested amount, then charges a saved card at once or sends a user without one to
 * the checkout page. cmd_add_funds does the parsing and the minimum check, and keeps the input
 * disabled while add_funds talks to the backend. Once a checkout link is shown, add_funds ends
 * without calling take_payment or tracking an outcome. An exception from these steps reaches the
 * caller after the input is enabled again.
 */
#include "velkor/command_handlers/cmd_add_funds.hpp"

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/command_handlers/checkout_page.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::command_handlers::cmd_add_funds {

namespace rt = platform::runtime;
namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view FALLBACK =
    "Failed to initiate checkout for payment details and fund addition.";
constexpr std::string_view LEAD_IN =
    "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page "
    "didn't automatically open, please click the link below:\n\n";

// Steps after the box was disabled: the saved card, or the checkout page, then the charge.
rt::Async<void> add_funds(env::App& app, double amount) {
  bool card_saved = co_await balance::payment_details_provided(app.user_id, app.firebase_id_token);
  if (!card_saved) {
    // The user_id key is present either way: it is sent as JSON null when app.user_id is empty.
    const auto checkout = co_await checkout_page::request_checkout(
        Json{{"user_id", app.user_id ? Json(*app.user_id) : Json(nullptr)}, {"amount", amount}},
        std::string(FALLBACK));
    if (!checkout.success) {
      app.print("\nError: " + checkout_page::message_text(checkout.error_message), "red");
      co_return;
    }
    if (!checkout.session_url.empty()) {
      checkout_page::show_checkout_link(app, checkout.session_url, LEAD_IN);
      co_return;
    }
    // A successful reply without an address: the charge is tried as for a saved card.
  }
  // Reached with a saved card or after a successful reply without an address; the returns above
  // keep a failed checkout or a shown link from leading to a charge.
  const bool success = co_await balance::take_payment(app.user_id, app.firebase_id_token, amount);
  if (success) {
    const auto user_balance =
        co_await balance::get_user_balance(app.user_id, app.firebase_id_token);
    // The payment has already succeeded here, so an empty balance changes only this text, and the
    // success is still reported and tracked.
    const std::string balance_text =
        user_balance ? "$" + text::format_fixed(*user_balance, 2, true) : "(unavailable)";
    platform::tui::StyledText line;
    line.append(std::string_view("\nPayment of "));
    line.append("$" + text::format_fixed(amount, 2), "green");
    line.append(
        std::string_view(" has been processed successfully! Your current balance is now: "));
    line.append(balance_text, "green");
    app.print(line);
    analytics::track_add_funds_success(app.user_id, amount);
  } else {
    app.print("\nError: The payment could not be processed. Please try again later.", "red");
    analytics::track_add_funds_failure(app.user_id, amount, "Stripe failure");
  }
}

}  // namespace

rt::Async<void> cmd_add_funds(env::App& app, std::optional<std::string> amount_str) {
  if (!amount_str || text::strip(*amount_str).empty()) {
    app.print("\nError: /add-funds command requires an amount.", "red");
    app.print("Usage: /add-funds <amount>", "red");
    co_return;
  }
  // Plain decimal notation only: "inf", "nan" and "1_000" are no amounts.
  const auto parsed = text::parse_finite_float(*amount_str);
  if (!parsed) {
    app.print("\nInvalid amount. Please enter a positive numeric value for the funds to add.",
              "red");
    co_return;
  }
  const double amount = *parsed;
  // The comparison is strict, so an amount equal to MIN_CHARGE is accepted. Of the three
  // rejections, this is the only one that has a number to record, and the only one tracked.
  if (amount < env::MIN_CHARGE) {
    app.print("\nMinimum payment allowed is $" + text::format_fixed(env::MIN_CHARGE, 2) + ".",
              "red");
    analytics::track_add_funds_failure(app.user_id, amount, "Amount too low");
    co_return;
  }
  app.disable_input("Adding funds");
  try {
    co_await add_funds(app, amount);
  } catch (...) {
    // The box comes back on every way out; the error itself goes on to the task.
    app.enable_input();
    throw;
  }
  // Also reached when add_funds returns early, as after a checkout error, since its co_return ends
  // only that coroutine.
  app.enable_input();
}

}  // namespace velkor::command_handlers::cmd_add_funds
