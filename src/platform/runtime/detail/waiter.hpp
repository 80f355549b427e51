#pragma once
// The one suspension primitive of the layer: a coroutine waits on a Waiter until some code on the
// loop wakes it or the awaiting task is cancelled. Futures, queues, semaphores, joins and to_thread
// are built on it, so cancellation behaves the same at every await point.

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/async.hpp"

namespace velkor::platform::runtime::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Ends the wait normally, on a later turn of the loop. False when it had already ended.
  bool wake() { return complete(boost::system::error_code{}); }
  // Ends the wait with Cancelled at the waiter. False when it had already ended.
  bool abort();
  bool ended() const noexcept { return ended_; }
  // Ended by wake(), not by an abort or a cancellation.
  bool woken() const noexcept { return ended_ && !ec_; }
  // Called (once, on the loop) when the awaiting task is cancelled while it waits.
  std::function<void()> on_cancel;

 private:
  friend Async<void> wait_on(std::shared_ptr<Waiter> w);
  friend class WaitList;
  bool complete(boost::system::error_code ec);
  void start(boost::asio::any_completion_handler<void(boost::system::error_code)> h,
             boost::asio::cancellation_slot slot, boost::asio::any_io_executor ex);

  bool ended_ = false;
  boost::system::error_code ec_;
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler_;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor ex_;
};

// Suspends until w is woken; throws Cancelled when it was aborted or the awaiting task was
// cancelled (before or during the wait).
Async<void> wait_on(std::shared_ptr<Waiter> w);

// Throws Cancelled (after resetting the state) when a cancellation is pending for this coroutine.
Async<void> check_cancelled();

// A FIFO of waiters; the building block of joins, queues and semaphores.
class WaitList {
 public:
  std::shared_ptr<Waiter> add();
  void add(std::shared_ptr<Waiter> w);
  // Wakes the oldest waiter still waiting; false when there was none.
  bool wake_one();
  void wake_all();
  bool empty();
  // Waits on a new waiter of this list. When it was woken but its task is cancelled before it
  // resumes, `hand_on()` passes what the wake-up gave it to the next waiter, so none is lost;
  // then Cancelled is raised.
  Async<void> wait(std::function<void()> hand_on);

 private:
  void prune();
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velkor::platform::runtime::detail
