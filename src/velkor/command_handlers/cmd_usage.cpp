/*
 * Gathers what needs waiting for first, the token check and then the balance, and prints the whole
 * report in one go afterwards. The session figures come from counters in the app, so they are
 * shown even when the balance could not be fetched. The box is disabled for the duration and
 * enabled again on success and on an exception.
 */
#include "velkor/command_handlers/cmd_usage.hpp"

#include <optional>
#include <string>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/rates.hpp"

namespace velkor::command_handlers::cmd_usage {

namespace rt = platform::runtime;
namespace text = platform::text;
namespace logging = platform::runtime::logging;

namespace {

// Formats the value as given, without scaling it: the token lines divide by 1000 first, so 1500
// tokens read "1.50k", while money is passed in whole dollars.
std::string thousands(double value) {
  return text::format_fixed(value, 2, true);
}

void print_report(env::App& app, const std::optional<double>& user_balance) {
  app.print("\nSession Stats:", "bold");
  app.print("  Input tokens: " + thousands(static_cast<double>(app.input_tokens) / 1000.0) + "k",
            "default");
  app.print("  Output tokens: " + thousands(static_cast<double>(app.output_tokens) / 1000.0) + "k",
            "default");
  app.print("  Cost: $" + thousands(app.session_cost), "default");

  app.print("\nEst. Savings:", "bold");
  const std::string formatted_time = utils::format_hours_to_h_m(app.total_dev_time);
  app.print("  Developer time: " + formatted_time, "default");
  const double active_rate = utils::get_dev_rate(app);
  // Hours times the hourly rate: 1.5 hours at a rate of 40 give 60 dollars saved.
  const double cost_saved = app.total_dev_time * active_rate;
  platform::tui::StyledText cost;
  cost.append("  Developer cost: ", "white");
  cost.append("$" + thousands(cost_saved), "bold green");
  cost.append(" [$" + utils::rate_display(active_rate) + "/h]", "white");
  app.print(cost);

  platform::tui::StyledText balance_line;
  balance_line.append(std::string_view("\nCurrent Balance: "));
  // No balance is different from a balance of zero: it prints "(unavailable)" and logs a warning,
  // while zero goes on to the colours below.
  if (!user_balance) {
    balance_line.append("(unavailable)", "red");
    app.print(balance_line);
    logging::warning("Could not display balance for user {} in /usage command as retrieval failed.",
                     app.user_id.value_or(text::PY_NONE));
    return;
  }
  const double value = *user_balance;
  // Both limits are exclusive: exactly 5 is not green, and a balance equal to the trigger is red.
  const char* color = value > 5 ? "green" : value > env::DEFAULT_TRIGGER_BALANCE ? "yellow" : "red";
  balance_line.append("$" + thousands(value), color);
  app.print(balance_line);
}

rt::Async<void> report(env::App& app) {
  co_await firebase::ensure_valid_token();
  // Read after the token check, which may have replaced or cleared them.
  const auto user_balance = co_await balance::get_user_balance(app.user_id, app.firebase_id_token);
  print_report(app, user_balance);
}

}  // namespace

rt::Async<void> cmd_usage(env::App& app) {
  app.disable_input("Getting usage data");
  try {
    co_await report(app);
  } catch (...) {
    // Without this an exception from the token check or the balance request would leave the box
    // disabled.
    app.enable_input();
    throw;
  }
  app.enable_input();
}

}  // namespace velkor::command_handlers::cmd_usage
