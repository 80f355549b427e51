#pragma once
// Tasks that run to their end unawaited.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::utils {

// Starts `coro` as a task on the loop (at the next turn) that runs to its end unawaited; a failure
// nobody awaited is logged.
platform::runtime::Task<void> background_task(platform::runtime::Async<void> coro,
                                              std::string name = {});
// When `older` holds a task that still runs: logs `warning`, cancels the task and waits until it
// has ended, without taking its outcome (only this caller's own cancellation passes). The older
// run's clean-up then cannot land on the caller's new run.
platform::runtime::Async<void> cancel_older_task(std::optional<platform::runtime::Task<void>> older,
                                                 std::string warning);
// Cancels every background task still running (the quit); how many were cancelled.
std::size_t cancel_background_tasks();
bool background_tasks_running();

}  // namespace velkor::utils
