#include "velkor/chat_session.hpp"

#include "velkor/enums.hpp"
#include "velkor/env.hpp"

namespace velkor::chat_session {

// Placeholder until the chat lands: it keeps the entry's contract (the box is handed back in
// command mode) so that /chat can be exercised.
platform::runtime::Async<void> chat_session() {
  env::App& app = env::get_app();
  app.print("\nThe chat is not available in this build yet.", "yellow");
  app.input_mode = enums::InputMode::COMMAND;
  app.enable_input();
  co_return;
}

}  // namespace velkor::chat_session
