#include "platform/runtime/sync.hpp"

namespace velkor::platform::runtime {

Semaphore::Semaphore(std::size_t value) : value_(value) {}

Async<void> Semaphore::acquire() {
  // Checked before a free permit is taken: a cancelled task would never release it.
  co_await detail::check_cancelled();
  // Served in order: a newcomer does not overtake waiters even when a permit is free.
  std::erase_if(queue_, [](const auto& w) { return w->ended(); });
  if (value_ > 0 && queue_.empty()) {
    --value_;
    co_return;
  }
  auto w = std::make_shared<detail::Waiter>();
  queue_.push_back(w);
  try {
    co_await detail::wait_on(w);
    co_await detail::check_cancelled();
  } catch (const Cancelled&) {
    // Woken with a permit and cancelled before it resumed: the permit goes on.
    if (w->woken()) release();
    throw;
  }
}

void Semaphore::release() {
  while (!queue_.empty()) {
    auto w = queue_.front();
    queue_.pop_front();
    if (w->wake()) return;  // the permit passes straight to the oldest waiter
  }
  ++value_;
}

Async<SemaphoreHold> SemaphoreHold::acquire(Semaphore& s) {
  co_await s.acquire();
  co_return SemaphoreHold(&s);
}

}  // namespace velkor::platform::runtime
