#pragma once
// Timers and combinators: sleep, wait_for with a time-out, gather, first_finished.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/task.hpp"

namespace velkor::platform::runtime {

// Sleeps for seconds (0 yields one turn of the loop). ValueError for a negative or non-finite
// value.
Async<void> sleep(double seconds);
// One turn of the loop.
Async<void> yield_now();

namespace detail {
// Waits until the task ends or the time runs out; true when it ended.
Async<bool> wait_task_until(TaskStateBase& s, double seconds);
// Cancels the task and waits for it to end, whatever it ends with.
Async<void> cancel_and_wait(TaskStateBase& s);
void check_timeout_value(double seconds);
}  // namespace detail

// Runs the awaitable as a task and waits at most seconds for it (asyncio.wait_for): on time-out
// the task is cancelled, awaited, and TimeoutError raised. Cancelling the caller cancels the task.
template <typename T>
Async<T> wait_for(Async<T> aw, double seconds) {
  detail::check_timeout_value(seconds);
  auto task = spawn(std::move(aw));
  auto& state = TaskAccess::state(task);
  bool finished = false;
  bool caller_cancelled = false;
  try {
    finished = co_await detail::wait_task_until(state, seconds);
  } catch (const Cancelled&) {
    caller_cancelled = true;
  }
  if (caller_cancelled) {
    co_await detail::cancel_and_wait(state);
    throw Cancelled{};
  }
  if (!finished) {
    co_await detail::cancel_and_wait(state);
    // A task that finished anyway while it was being cancelled keeps its result.
    if (!task.cancelled()) co_return co_await task.join();
    throw TimeoutError("timed out");
  }
  co_return co_await task.join();
}

// Waits until the first of the tasks has ended and returns its index (asyncio.wait
// FIRST_COMPLETED). The tasks keep running. An empty list is a ValueError.
template <typename T>
Async<std::size_t> first_finished(const std::vector<Task<T>>& tasks);

namespace detail {
Async<std::size_t> first_finished_states(std::vector<TaskStateBase*> states);
}

template <typename T>
Async<std::size_t> first_finished(const std::vector<Task<T>>& tasks) {
  std::vector<detail::TaskStateBase*> states;
  for (const auto& t : tasks) states.push_back(&TaskAccess::state(t));
  co_return co_await detail::first_finished_states(std::move(states));
}

// Runs the awaitables concurrently and returns their results in order (asyncio.gather). The first
// exception is raised once every task has ended; cancelling the caller cancels them all.
template <typename T>
Async<std::vector<T>> gather(std::vector<Async<T>> aws) {
  std::vector<Task<T>> tasks;
  for (auto& a : aws) tasks.push_back(spawn(std::move(a)));
  bool caller_cancelled = false;
  try {
    for (auto& t : tasks) co_await detail::wait_task_until(TaskAccess::state(t), -1);
  } catch (const Cancelled&) {
    caller_cancelled = true;
  }
  if (caller_cancelled) {
    for (auto& t : tasks) co_await detail::cancel_and_wait(TaskAccess::state(t));
    throw Cancelled{};
  }
  std::vector<T> out;
  for (auto& t : tasks) out.push_back(co_await t.join());
  co_return out;
}

Async<void> gather(std::vector<Async<void>> aws);

}  // namespace velkor::platform::runtime
