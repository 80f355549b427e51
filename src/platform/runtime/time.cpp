/*
 * Builds timed waits, sleeps and combinators from task states and waiters. In a timed wait the
 * timer and the end of the task compete for one waiter, and the state of the task then decides the
 * result.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/time.hpp"

namespace velkor::platform::runtime {

namespace asio = boost::asio;

namespace {
std::chrono::steady_clock::duration to_duration(double seconds) {
  // Beyond about 292 years the clock overflows; such waits are "forever".
  constexpr double kMax = 9.0e9;
  // The cap comes before the cast: at nanosecond ticks 9.0e9 seconds are 9.0e18, just under the
  // 64-bit limit of about 9.22e18.
  double s = std::min(seconds, kMax);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}
}  // namespace

namespace detail {

void check_timeout_value(double seconds) {
  // NaN < 0 is false, so NaN needs its own test.
  if (std::isnan(seconds) || seconds < 0) throw ValueError("timeout must be a non-negative number");
}

// A negative time sets no timer, which gather() uses with -1. The result is the task's state on
// resuming, so a task that ended just after the timer fired still counts as ended.
Async<bool> wait_task_until(TaskStateBase& s, double seconds) {
  if (s.done) {
    co_await check_cancelled();
    co_return true;
  }
  auto w = s.joiners.add();
  std::shared_ptr<asio::steady_timer> timer;
  if (seconds >= 0) {
    timer = std::make_shared<asio::steady_timer>(loop());
    timer->expires_after(to_duration(seconds));
    timer->async_wait([w, timer](boost::system::error_code ec) {
      if (!ec) w->wake();
    });
  }
  // Runs on every way out, a thrown Cancelled included. The timer's handler owns the timer, so
  // without this both would live on until the expiry.
  struct CancelTimer {
    std::shared_ptr<asio::steady_timer>& t;
    ~CancelTimer() {
      if (t) t->cancel();
    }
  } guard{timer};
  co_await wait_on(w);
  co_return s.done;
}

Async<void> cancel_and_wait(TaskStateBase& s) {
  s.cancel();
  while (!s.done) co_await wait_on(s.joiners.add());
}

Async<std::size_t> first_finished_states(std::vector<TaskStateBase*> states) {
  if (states.empty()) throw ValueError("Set of Tasks/Futures is empty.");
  // The earliest end wins, not the lowest index: finish numbers 7 and 4 at indices 0 and 1 give 1.
  auto pick = [&]() -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]->done &&
          (!best || states[i]->finish_sequence < states[*best]->finish_sequence)) {
        best = i;
      }
    }
    return best;
  };
  if (auto i = pick()) {
    co_await check_cancelled();
    co_return *i;
  }
  // One waiter sits in the list of every task, so whichever ends first resumes the wait.
  auto w = std::make_shared<Waiter>();
  for (auto* s : states) s->joiners.add(w);
  co_await wait_on(w);
  co_return *pick();
}

}  // namespace detail

Async<void> sleep(double seconds) {
  detail::check_timeout_value(seconds);
  co_await detail::check_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(seconds));
  // The error comes back as a value instead of an exception, so an aborted wait can be turned into
  // Cancelled.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_await reset_and_throw_cancelled();
}

Async<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await detail::check_cancelled();
}

Async<void> gather(std::vector<Async<void>> aws) {
  std::vector<Task<void>> tasks;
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
  // Errors surface only here, in list order: if tasks 0 and 2 failed, the error of task 0 is
  // raised, even if task 2 failed earlier.
  for (auto& t : tasks) co_await t.join();
}

}  // namespace velkor::platform::runtime
