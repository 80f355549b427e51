#pragma once
// Future<T>: a one-shot value, completed by synchronous code (a key handler) and awaited by a
// coroutine. Completion resumes the waiter on a later turn, never inside the completing call.
// cancel() makes it done at once; cancelling a task that awaits it cancels the future (as asyncio
// does), so a later completion is ignored.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/runtime/async.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::runtime {

template <typename T = void>
class Future {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    std::optional<Stored> value;
    std::exception_ptr error;
    bool cancelled = false;
    detail::WaitList waiters;
    bool done() const { return value.has_value() || error || cancelled; }
    void cancel() {
      if (done()) return;
      cancelled = true;
      error = std::make_exception_ptr(Cancelled{});
      waiters.wake_all();
    }
  };

 public:
  Future() : s_(std::make_shared<State>()) {}

  bool done() const { return s_->done(); }
  bool cancelled() const { return s_->cancelled; }

  // Completes the future; false (and nothing happens) when it was already done.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  bool set_result(U value) {
    if (s_->done()) return false;
    s_->value.emplace(std::move(value));
    s_->waiters.wake_all();
    return true;
  }
  template <typename U = T>
    requires std::is_void_v<U>
  bool set_result() {
    if (s_->done()) return false;
    s_->value.emplace(true);
    s_->waiters.wake_all();
    return true;
  }
  bool set_exception(std::exception_ptr e) {
    if (s_->done()) return false;
    s_->error = std::move(e);
    s_->waiters.wake_all();
    return true;
  }
  bool cancel() {
    if (s_->done()) return false;
    s_->cancel();
    return true;
  }

  // The value of a done future; RuntimeError while pending, Cancelled when cancelled.
  T result() const {
    if (!s_->done()) throw RuntimeError("Result is not set.");
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (!std::is_void_v<T>) return *s_->value;
  }

  Async<T> wait() const {
    auto s = s_;
    if (!s->done()) {
      auto w = s->waiters.add();
      std::weak_ptr<State> weak = s;
      w->on_cancel = [weak] {
        if (auto st = weak.lock()) st->cancel();
      };
      co_await detail::wait_on(w);
    } else {
      co_await detail::check_cancelled();
    }
    // A cancelled future and a cancelled waiter give the waiter one Cancelled, not two.
    if (s->cancelled) co_await reset_and_throw_cancelled();
    if (s->error) std::rethrow_exception(s->error);
    if constexpr (!std::is_void_v<T>) co_return *s->value;
  }

  bool operator==(const Future& other) const noexcept { return s_ == other.s_; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velkor::platform::runtime
