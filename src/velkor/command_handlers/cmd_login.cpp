#include "velkor/command_handlers/cmd_login.hpp"

#include <exception>
#include <string_view>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/browser_sign_in.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/command_handlers/link_piece.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::command_handlers::cmd_login {
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;

namespace {

constexpr std::string_view ALREADY_EXISTS = "User already exists in Firestore.";
constexpr std::string_view CANCEL_HINT = "Ctrl+R to cancel";
// After the sign-in whose address was shown was closed (Ctrl+R, /logout, a new /login).
constexpr std::string_view WITHDRAWN =
    "\nSign-in withdrawn: the address shown above no longer signs you in.";

// The e-mail as the lines show it: "None" when the sign-in delivered none.
std::string email_text(const env::App& app) {
  return app.user_email ? *app.user_email : std::string(text::PY_NONE);
}

// Whether the sign-in ended by itself; false when it was closed (Ctrl+R, /logout, a new /login),
// whose closer owns the box from then on.
runtime::Async<bool> sign_in(env::App& app) {
  app.sign_in_closer = browser_sign_in::close_sign_in;
  bool closed = false;
  bool shown = false;
  browser_sign_in::SignInOptions options;
  // The address exists, and is worth showing, only once the page's port is bound.
  options.on_address = [&app, &shown](const std::string& login_url) {
    platform::tui::StyledText line("\nIf the login page didn't automatically open, please visit: ",
                                   "default");
    line.append(link_piece::link_piece(login_url));
    app.print(line);
    shown = true;
  };
  options.closed = &closed;
  const auto user_creds = co_await browser_sign_in::authenticate_via_browser(std::move(options));
  if (closed) {
    // The address stays on the screen: say that it no longer leads anywhere.
    if (shown) app.print(WITHDRAWN, "yellow");
    // A repeated sign-in left with Ctrl+R changed nothing: the user may think they are signed out.
    if (app.is_logged_in())
      app.print("\nYou are still signed in as " + email_text(app) + ": the earlier sign-in holds.");
    co_return false;
  }
  if (!user_creds) {
    app.print("\nUnable to login, please try again later.", "red");
    analytics::track_login_failure("Unable to login");
    co_return true;
  }
  app.sign_in({.id_token = user_creds->id_token,
               .refresh_token = user_creds->refresh_token,
               .user_id = user_creds->user_id,
               .email = user_creds->email});

  const std::string user_id = *app.user_id;
  try {
    co_await firebase::register_new_user_in_firestore(user_id, app.user_email,
                                                      *app.firebase_id_token);
    logging::debug("{} successfully registered in Firestore.", email_text(app));
  } catch (const std::exception& e) {
    logging::debug("{} already registered in Firestore", email_text(app));
    // A returning account lands here by design; anything else is a registration that failed.
    if (std::string_view(e.what()) != ALREADY_EXISTS)
      logging::warning("Account registration failed for user {}: {}", user_id, e.what());
  }
  app.print("\nYou've been successfully logged in as " + email_text(app) + ".", "green");
  app.save_login_details(app.firebase_refresh_token);
  analytics::track_login_success(app.user_id);
  utils::background_task(app.trigger_email_sync(), "trigger_email_sync");
  co_return true;
}

}  // namespace

runtime::Async<void> cmd_login(env::App& app, std::optional<std::vector<std::string>>) {
  if (app.is_logged_in())
    app.print("\nYou are signed in as " + email_text(app) + "; signing in again.");
  app.disable_input("Logging you in");
  // The box takes no text while the sign-in waits (up to the time-out); the way out is shown.
  app.show_activity(std::string(CANCEL_HINT));
  bool ended = true;
  try {
    ended = co_await sign_in(app);
  } catch (...) {
    // The box must not stay locked behind an error nobody awaits.
    app.enable_input();
    throw;
  }
  if (ended) app.enable_input();
}

}  // namespace velkor::command_handlers::cmd_login
