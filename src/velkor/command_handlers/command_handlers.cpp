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
Async<void> cmd_usage() {
  detail::not_available("/usage");
  co_return;
}
Async<void> cmd_redeem(std::optional<std::string>) {
  detail::not_available("/redeem");
  co_return;
}
Async<void> cmd_payment_details() {
  detail::not_available("/payment-details");
  co_return;
}
Async<void> cmd_add_funds(std::optional<std::string>) {
  detail::not_available("/add-funds");
  co_return;
}
void cmd_auto_charge(Params) {
  detail::not_available("/auto-charge");
}
void cmd_dev_rate(Params) {
  detail::not_available("/dev-rate");
}
void cmd_auto_commit(Params) {
  detail::not_available("/auto-commit");
}
void cmd_linting(Params) {
  detail::not_available("/linting");
}
void cmd_testing(Params) {
  detail::not_available("/testing");
}
void cmd_building(Params) {
  detail::not_available("/building");
}

}  // namespace velkor::command_handlers
