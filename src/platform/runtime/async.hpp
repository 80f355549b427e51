#pragma once
// The event loop and the coroutine type every module awaits on.

#include <functional>
#include <source_location>

#include <boost/system/error_code.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace velkor::platform::runtime {

template <typename T = void>
using Async = boost::asio::awaitable<T>;

// Cancellation of a task or a wait. Not a std::exception on purpose: ordinary error handlers
// (`catch (const std::exception&)`) must let it pass.
struct Cancelled {
  const char* what() const noexcept { return "cancelled"; }
};

// The one loop. Every module's state is touched only on its thread.
boost::asio::io_context& loop();
boost::asio::any_io_executor loop_executor();
// The worker pool for blocking work.
boost::asio::io_context& workers();

// Runs fn on the loop thread on a later turn; safe from any thread.
void post_to_loop(std::function<void()> fn);
// True on the thread that is running the loop.
bool on_loop_thread();

namespace detail {
// The loop's thread: the one running it, or, while it is idle, the one that last ran it (the main
// thread before the first run), so set-up code before the loop starts counts as on the loop.
bool is_loop_thread() noexcept;
[[noreturn]] void off_loop_thread(std::source_location where) noexcept;
}  // namespace detail

// Aborts with the caller's location when called off the loop's thread, in every build: a change
// of loop-owned state from a worker is a race on the session's files and settings, and a
// thread-id compare costs nothing. The terminal is restored by the fatal-signal handler.
inline void assert_on_loop_thread(
    std::source_location where = std::source_location::current()) noexcept {
  if (!detail::is_loop_thread()) detail::off_loop_thread(where);
}

// Runs the loop until main ends (its result or exception is returned/rethrown) and then until no
// work is left. Used by the program's entry and by tests.
void run_until_complete(Async<void> main);
template <typename T>
T run_until_complete(Async<T> main);

// True when ec says the operation was cancelled (operation_aborted). Throws nothing: the caller
// resets the cancellation state and throws Cancelled (see reset_and_throw_cancelled).
bool is_cancellation(const boost::system::error_code& ec);

// Turns a cancellation that reached this coroutine into Cancelled, once: resets the coroutine's
// cancellation state so that clean-up code that catches Cancelled may await again.
Async<void> reset_and_throw_cancelled();

}  // namespace velkor::platform::runtime

#include "platform/runtime/detail/run.hpp"
