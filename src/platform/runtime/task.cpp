/*
 * Runs coroutines as tasks of their own and settles how each one ended. start_task() posts the
 * launch, and the completion handler of co_spawn calls finish(), which sorts the outcome into
 * success, cancellation or error before it wakes the joiners.
 */
#include <boost/asio/error.hpp>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/task.hpp"

namespace velkor::platform::runtime {

namespace asio = boost::asio;

namespace detail {

namespace {
// The first number is 1, so 0 stays the mark of a task that has not finished.
std::uint64_t next_finish_sequence() {
  static std::uint64_t seq = 0;
  return ++seq;
}
}  // namespace

TaskStateBase::~TaskStateBase() = default;

void TaskStateBase::finish(std::exception_ptr e) {
  if (done) return;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Cancelled&) {
      was_cancelled = true;
    } catch (const boost::system::system_error& se) {
      // A raw asio wait aborted by our cancellation is a cancellation, not an ordinary error.
      if (cancel_requested && se.code() == asio::error::operation_aborted) {
        was_cancelled = true;
        e = std::make_exception_ptr(Cancelled{});
      }
    } catch (...) {
    }
  }
  done = true;
  finish_sequence = next_finish_sequence();
  error = e;
  // Must come before wake_all(), which empties the list: a queued joiner is told of the end, so
  // only an error that nobody waits for is logged.
  if (log_unretrieved && error && !was_cancelled && joiners.empty()) {
    retrieved = true;
    report_unretrieved(name, error);
  }
  joiners.wake_all();
}

bool TaskStateBase::cancel() {
  if (done) return false;
  cancel_requested = true;
  // Before the start no coroutine is bound to the signal; the flag alone is kept, and the posted
  // launch reads it.
  if (started) signal.emit(asio::cancellation_type::terminal);
  return true;
}

void report_unretrieved(const std::string& name, const std::exception_ptr& e) {
  logging::log_exception(logging::Level::ERROR, e, "Task exception was never retrieved{}{}",
                         name.empty() ? "" : " in task ", name);
}

void start_task(std::shared_ptr<TaskStateBase> s, std::function<Async<void>()> make_body) {
  // Posted, so the task never starts inside the call that created it.
  asio::post(loop_executor(), [s, make_body = std::move(make_body)] {
    if (s->cancel_requested) {
      s->finish(std::make_exception_ptr(Cancelled{}));
      return;
    }
    s->started = true;
    // The handler's copy of s keeps the state, and with it the signal, alive until the coroutine
    // ends.
    asio::co_spawn(loop_executor(), make_body(),
                   asio::bind_cancellation_slot(s->signal.slot(),
                                                [s](std::exception_ptr e) { s->finish(e); }));
  });
}

}  // namespace detail

Task<void> background_task(Async<void> coro, std::string name) {
  auto t = spawn(std::move(coro), std::move(name));
  TaskAccess::state(t).log_unretrieved = true;
  return t;
}

}  // namespace velkor::platform::runtime
