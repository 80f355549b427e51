#pragma once
// Task<T>: a coroutine running on the loop by itself, like an asyncio task.
//  - It starts on the next turn of the loop, never inside spawn().
//  - It keeps itself alive until it ends, whether or not anyone holds the handle.
//  - cancel() delivers one cancellation; a task cancelled before it started never runs its body.
//  - join() gives its value, rethrows its exception, or throws Cancelled when it was cancelled.
//    Cancelling the joiner does not cancel the task.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/detail/waiter.hpp"

namespace velkor::platform::runtime {

namespace detail {

struct TaskStateBase {
  boost::asio::cancellation_signal signal;
  std::string name;
  bool started = false;
  bool done = false;
  bool cancel_requested = false;
  bool was_cancelled = false;
  bool retrieved = false;
  bool log_unretrieved = false;
  std::uint64_t finish_sequence = 0;
  std::exception_ptr error;
  WaitList joiners;

  TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase();
  void finish(std::exception_ptr e);
  bool cancel();
};

// Reports an exception of a background task that nobody retrieved (through spdlog).
void report_unretrieved(const std::string& name, const std::exception_ptr& e);

template <typename T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

// Cancellation comes as asio's operation_aborted in an async op or as the pending state at the
// first await; the body wrapper makes both reach the task as Cancelled.
template <typename T>
Async<void> task_body(std::shared_ptr<TaskState<T>> s, Async<T> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    s->value.emplace(co_await std::move(body));
  }
}

void start_task(std::shared_ptr<TaskStateBase> s, std::function<Async<void>()> make_body);

}  // namespace detail

template <typename T = void>
class Task {
 public:
  Task() = default;
  bool valid() const noexcept { return s_ != nullptr; }
  // Requests cancellation; false when the task had already ended.
  bool cancel() { return s_ && s_->cancel(); }
  bool done() const noexcept { return s_ && s_->done; }
  // True when the task ended by cancellation.
  bool cancelled() const noexcept { return s_ && s_->was_cancelled; }
  const std::string& name() const { return s_->name; }
  // The task's exception once it ended (Cancelled included); null for success or while running.
  std::exception_ptr exception() const {
    if (!s_) return nullptr;
    s_->retrieved = true;
    return s_->error;
  }

  Async<T> join() {
    auto s = s_;
    if (!s->done) {
      auto w = s->joiners.add();
      co_await detail::wait_on(w);
    } else {
      co_await detail::check_cancelled();
    }
    s->retrieved = true;
    if (s->error) std::rethrow_exception(s->error);
    if constexpr (!std::is_void_v<T>) co_return *s->value;
  }

  // Identity, for "is this the current goal task".
  bool operator==(const Task& other) const noexcept { return s_ == other.s_; }

 private:
  template <typename U>
  friend Task<U> spawn(Async<U> body, std::string name);
  friend struct TaskAccess;
  std::shared_ptr<detail::TaskState<T>> s_;
};

template <typename T>
Task<T> spawn(Async<T> body, std::string name = {}) {
  Task<T> t;
  t.s_ = std::make_shared<detail::TaskState<T>>();
  t.s_->name = std::move(name);
  auto s = t.s_;
  // The body is moved into a shared holder so the start function can stay copyable.
  auto holder = std::make_shared<std::optional<Async<T>>>(std::move(body));
  detail::start_task(
      s, [s, holder]() -> Async<void> { return detail::task_body<T>(s, std::move(**holder)); });
  return t;
}

// Starts coro as a task whose exception, when nobody retrieves it, is logged instead of lost.
Task<void> background_task(Async<void> coro, std::string name = {});

// Internal access for the layer's helpers (first_finished, gather).
struct TaskAccess {
  template <typename T>
  static detail::TaskStateBase& state(const Task<T>& t) {
    return *t.s_;
  }
};

}  // namespace velkor::platform::runtime
