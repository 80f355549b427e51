#include "velkor/command_handlers/command_handlers.hpp"

#include <string>

#include "velkor/core/env.hpp"

namespace velkor::command_handlers {

namespace detail {
void not_available(std::string_view command) {
  env::get_app().print(
      "\nThe " + std::string(command) + " command is not available in this build yet.", "yellow");
}
}  // namespace detail

void handle_quit_command() {
  env::get_app().request_quit();
}

}  // namespace velkor::command_handlers
