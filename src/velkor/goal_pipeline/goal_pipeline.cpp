// The goal pipeline: a placeholder until the stages are wired.

#include "velkor/goal_pipeline.hpp"

#include "velkor/enums.hpp"

namespace velkor::goal_pipeline {

Async<void> goal_pipeline(env::App& app, std::string /*user_input*/) {
  app.print("\nThe goal pipeline is not available in this build yet.", "yellow");
  app.input_mode = enums::InputMode::COMMAND;
  app.enable_input();
  co_return;
}

}  // namespace velkor::goal_pipeline
