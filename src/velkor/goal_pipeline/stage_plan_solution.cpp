// The plan_solution stage driver: a placeholder until its model step is built.

#include "platform/runtime/errors.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline {

Async<void> run_plan_solution(env::App& /*app*/, bool /*auto_accept*/) {
  throw platform::runtime::RuntimeError("run_plan_solution is not available in this build yet.");
  co_return;
}

}  // namespace velkor::goal_pipeline
