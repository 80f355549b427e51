// The checkpoint that a stage makes before its tools change files.

#include <exception>
#include <string>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "velkor/checkpoints.hpp"
#include "velkor/goal_pipeline.hpp"

namespace velkor::goal_pipeline::detail {

platform::runtime::Async<void> create_stage_checkpoint(std::string log_prefix) {
  try {
    // The waiting form: a cancelled goal ends only after the checkpoint is made, so no later
    // tool runs while the worker still writes the record's checkpoint.
    co_await platform::runtime::to_thread_waiting([] { checkpoints::create_new_checkpoint(); });
  } catch (const std::exception& e) {
    platform::runtime::logging::exception("{}{}", log_prefix, e.what());
  }
}

}  // namespace velkor::goal_pipeline::detail
