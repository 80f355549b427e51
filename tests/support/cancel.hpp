#pragma once
// Joins a task that the test has cancelled: true when the join gave Cancelled. Any other
// exception propagates and fails the test.
#include "platform/runtime/runtime.hpp"

namespace velkor::testing {

template <typename T>
platform::runtime::Async<bool> ends_cancelled(platform::runtime::Task<T>& task) {
  try {
    (void)co_await task.join();
  } catch (const platform::runtime::Cancelled&) {
    co_return true;
  }
  co_return false;
}

}  // namespace velkor::testing
