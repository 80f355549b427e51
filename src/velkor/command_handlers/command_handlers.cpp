/*
 * Forwards the quit command to the app, which does the actual ending.
 */
#include "velkor/command_handlers/command_handlers.hpp"

#include "velkor/core/app.hpp"

namespace velkor::command_handlers {

void handle_quit_command(env::App& app) {
  app.request_quit();
}

}  // namespace velkor::command_handlers
