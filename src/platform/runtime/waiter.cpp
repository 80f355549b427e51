/*
 * Carries a one-shot wait from suspending a coroutine to resuming it. wait_on() hands the
 * coroutine's handler to start(), and complete() records the result and posts that handler.
 * WaitList keeps waiters in order of arrival, and its wait() passes a wake on when the woken
 * coroutine was cancelled before using it.
 */
#include <algorithm>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/detail/waiter.hpp"

namespace velkor::platform::runtime::detail {

namespace asio = boost::asio;

bool Waiter::abort() {
  return complete(asio::error::operation_aborted);
}

// The first completion wins and later ones get false. With no handler stored yet only the result
// is kept, and start() delivers it.
bool Waiter::complete(boost::system::error_code ec) {
  if (ended_) return false;
  ended_ = true;
  ec_ = ec;
  if (handler_) {
    // Resume on a later turn, never inside the call that completed the wait. The slot is cleared
    // here rather than in the cancellation handler, which must not destroy itself.
    asio::post(ex_, [self = shared_from_this()] {
      if (self->slot_.is_connected()) self->slot_.clear();
      auto h = std::move(*self->handler_);
      self->handler_.reset();
      std::move(h)(self->ec_);
    });
  }
  return true;
}

void Waiter::start(asio::any_completion_handler<void(boost::system::error_code)> h,
                   asio::cancellation_slot slot, asio::any_io_executor ex) {
  handler_.emplace(std::move(h));
  ex_ = std::move(ex);
  if (ended_) {
    // Woken before it suspended: complete now (on a later turn).
    ended_ = false;
    // ended_ was reset just for this call, which would otherwise return at its first test without
    // posting the handler.
    complete(ec_);
    return;
  }
  slot_ = slot;
  if (slot_.is_connected()) {
    // Weak, so that a handler left in the slot does not keep the waiter alive.
    std::weak_ptr<Waiter> weak = shared_from_this();
    slot_.assign([weak](asio::cancellation_type) {
      auto w = weak.lock();
      if (!w || !w->complete(asio::error::operation_aborted)) return;
      if (w->on_cancel) {
        auto f = std::move(w->on_cancel);
        f();
      }
    });
  }
}

Async<void> check_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_await reset_and_throw_cancelled();
}

Async<void> wait_on(std::shared_ptr<Waiter> w) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // Cancelled before it could suspend: behave as if cancelled while waiting.
    if (!w->ended_) {
      // Marked as ended so that a list drops this waiter and a later wake goes to another one.
      w->ended_ = true;
      w->ec_ = asio::error::operation_aborted;
      if (w->on_cancel) {
        auto f = std::move(w->on_cancel);
        f();
      }
    }
    co_await reset_and_throw_cancelled();
  }
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Waiter> waiter) {
        // Slot and executor are read before the handler is moved away, as a moved-from handler may
        // no longer give them.
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler, loop_executor());
        waiter->start(
            asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)), slot,
            std::move(ex));
      },
      asio::as_tuple(asio::use_awaitable), w);
  if (ec) co_await reset_and_throw_cancelled();
}

std::shared_ptr<Waiter> WaitList::add() {
  prune();
  waiters_.push_back(std::make_shared<Waiter>());
  return waiters_.back();
}

void WaitList::add(std::shared_ptr<Waiter> w) {
  prune();
  waiters_.push_back(std::move(w));
}

void WaitList::prune() {
  std::erase_if(waiters_, [](const auto& w) { return w->ended(); });
}

// Oldest first. False means nobody took the wake; Semaphore::release() then adds the permit to its
// count.
bool WaitList::wake_one() {
  for (auto& w : waiters_) {
    if (w->wake()) {
      prune();
      return true;
    }
  }
  prune();
  return false;
}

void WaitList::wake_all() {
  // Taken out first, so a waiter added from here on belongs to the next wake.
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) w->wake();
}

Async<void> WaitList::wait(std::function<void()> hand_on) {
  auto w = add();
  try {
    co_await wait_on(w);
    co_await check_cancelled();
  } catch (const Cancelled&) {
    // Only a woken waiter has something to pass on; for one cancelled while still queued,
    // hand_on() would give away a permit that was never received.
    if (w->woken()) hand_on();
    throw;
  }
}

// Ended waiters are dropped first, or a cancelled one would make Semaphore::acquire() queue behind
// nobody.
bool WaitList::empty() {
  prune();
  return waiters_.empty();
}

}  // namespace velkor::platform::runtime::detail
