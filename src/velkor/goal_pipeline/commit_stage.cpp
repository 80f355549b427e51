// The explanations and the commit: placeholders until the git layer is wired.

#include "platform/runtime/errors.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline {

void print_explanations(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("print_explanations is not available in this build yet.");
}

Async<void> run_auto_commit(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("run_auto_commit is not available in this build yet.");
  co_return;
}

}  // namespace velkor::goal_pipeline
