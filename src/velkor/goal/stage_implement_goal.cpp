// Stage: write the code under a fresh checkpoint.

#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/implement_goal.hpp"

namespace velkor::goal_pipeline {

platform::runtime::Async<void> run_implement_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  app.disable_input("Writing code");
  co_await detail::create_stage_checkpoint(app,
                                           "Error creating a checkpoint before writing code: ");
  issue->deltas = co_await implement_goal::implement_goal(app);
}

}  // namespace velkor::goal_pipeline
