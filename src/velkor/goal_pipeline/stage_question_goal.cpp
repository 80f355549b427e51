// The question_goal stage driver: a placeholder until its model step is built.

#include "platform/runtime/errors.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline {

Async<void> run_question_goal(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("run_question_goal is not available in this build yet.");
  co_return;
}

}  // namespace velkor::goal_pipeline
