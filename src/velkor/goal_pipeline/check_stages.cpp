// The test, lint and build stages, and the checkpoint each stage makes first.

#include <exception>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "velkor/checkpoints.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline {

namespace logging = platform::runtime::logging;

namespace detail {

Async<void> create_stage_checkpoint(std::string log_prefix) {
  try {
    // Waits for the job even when cancelled: the record it writes is the one the stage began with.
    co_await platform::runtime::to_thread_waiting([] { checkpoints::create_new_checkpoint(); });
  } catch (const std::exception& e) {
    logging::exception("{}{}", log_prefix, e.what());
  }
}

}  // namespace detail

Async<void> run_repair_tests(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("run_repair_tests is not available in this build yet.");
  co_return;
}

Async<void> run_lint_check(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("run_lint_check is not available in this build yet.");
  co_return;
}

Async<void> run_build_check(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("run_build_check is not available in this build yet.");
  co_return;
}

}  // namespace velkor::goal_pipeline
