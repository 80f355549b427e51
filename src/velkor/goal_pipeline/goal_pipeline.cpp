#include "velkor/goal_pipeline.hpp"

#include "velkor/enums.hpp"

namespace velkor::goal_pipeline {

// Placeholder until the goal pipeline lands: it keeps the entry's contract (the box is handed
// back in command mode) so that /goal can be exercised.
Async<void> goal_pipeline(env::App& app, std::string) {
  app.print("\nThe goal pipeline is not available in this build yet.", "yellow");
  app.input_mode = enums::InputMode::COMMAND;
  app.enable_input();
  co_return;
}

}  // namespace velkor::goal_pipeline
