#include "velkor/command_handlers/cmd_logout.hpp"

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"

namespace velkor::command_handlers::cmd_logout {

void cmd_logout(env::App& app) {
  // A sign-in left open could still log someone in after this.
  app.close_sign_in();
  app.sign_out();

  std::optional<std::string> failure;
  auto& settings = app.app_config;
  if (settings.is_object() && settings.contains("login") && settings["login"].is_object() &&
      settings["login"].contains("token")) {
    settings["login"].erase("token");
    // Without a home directory the settings live in memory only: nothing to rewrite.
    if (utils::app_config_path()) {
      try {
        utils::write_app_config(settings);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  // A token left on disk would log the user in again at the next start: that is no logout.
  if (failure) {
    app.print("\nThe stored login could not be removed from " + std::string(env::APP_CONFIG_FILE) +
                  ": " + *failure + ". Only this run is logged out.",
              "red");
    return;
  }
  app.print("\nLogout successful!", "green");
}

}  // namespace velkor::command_handlers::cmd_logout
