#include "velkor/command_handlers/command_handlers.hpp"

#include "velkor/core/env.hpp"

namespace velkor::command_handlers {

void handle_quit_command() {
  env::get_app().request_quit();
}

}  // namespace velkor::command_handlers
