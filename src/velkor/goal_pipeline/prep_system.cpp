// Goal preparation: a placeholder until the codebase index and the goal record are wired.

#include "platform/runtime/errors.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline {

Async<void> prep_system(env::App& /*app*/, std::string /*user_input*/) {
  throw platform::runtime::RuntimeError("prep_system is not available in this build yet.");
  co_return;
}

}  // namespace velkor::goal_pipeline
