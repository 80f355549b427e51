/*
 * Checks and normalises the code before the box is disabled, then sends it for redemption and
 * prints the outcome. Success and failure are both reported to analytics with the normalised code.
 */
#include "velkor/command_handlers/cmd_redeem.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/core/app.hpp"

namespace velkor::command_handlers::cmd_redeem {

namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

rt::Async<void> redeem(env::App& app, const std::string& credit_code) {
  const balance::Redemption result = co_await balance::attempt_code_redemption(app, credit_code);
  if (result.success) {
    // A redemption can succeed without a new balance being known; the line then says
    // "(unavailable)" and still counts as a success.
    const std::string balance_text = result.new_balance
                                         ? "$" + text::format_fixed(*result.new_balance, 2, true)
                                         : "(unavailable)";
    platform::tui::StyledText line;
    line.append(std::string_view("\nSuccess! Credit code redeemed. Your balance is now: "));
    line.append(balance_text, "green");
    app.print(line);
    analytics::track_redeem_success(app.user_id, credit_code);
  } else {
    // The same text goes to the screen and to analytics, with a placeholder when no reason was
    // given.
    const std::string message = result.error_message.value_or(text::PY_NONE);
    app.print("\nRedemption failed: " + message, "red");
    analytics::track_redeem_failure(app.user_id, credit_code, message);
  }
}

}  // namespace

rt::Async<void> cmd_redeem(env::App& app, std::optional<std::string> credit_code) {
  // A missing code and one of white space alone end here, before the box is disabled, so there is
  // nothing to enable again.
  if (!credit_code || text::strip(*credit_code).empty()) {
    app.print("\nError: /redeem command requires a credit code.", "red");
    co_return;
  }
  // " AbC1 " becomes "abc1". The string lives in this coroutine until redeem, which takes it by
  // reference, has finished.
  const std::string code = text::lower(text::strip(*credit_code));
  app.disable_input("Redeeming credit code");
  try {
    co_await redeem(app, code);
  } catch (...) {
    app.enable_input();
    throw;
  }
  app.enable_input();
}

}  // namespace velkor::command_handlers::cmd_redeem
