#include "velkor/command_handlers/command_handlers.hpp"

#include <string>

#include "velkor/env.hpp"

namespace velkor::command_handlers {

namespace detail {
void not_available(std::string_view command) {
  env::get_app().print(
      "\nThe " + std::string(command) + " command is not available in this build yet.", "yellow");
}
}  // namespace detail

void handle_quit_command() {
  env::get_app().request_exit(0);
}

// Placeholders until each command's own module lands; each keeps its real kind and arguments.
Async<void> cmd_init() {
  detail::not_available("/init");
  co_return;
}
void cmd_help(std::optional<std::string>) {
  detail::not_available("/help");
}
Async<void> cmd_login(std::optional<std::vector<std::string>>) {
  detail::not_available("/login");
  co_return;
}
void cmd_logout() {
  detail::not_available("/logout");
}
Async<void> cmd_feedback() {
  detail::not_available("/feedback");
  co_return;
}
Async<void> cmd_chat() {
  detail::not_available("/chat");
  co_return;
}
Async<void> cmd_goal() {
  detail::not_available("/goal");
  co_return;
}

}  // namespace velkor::command_handlers
