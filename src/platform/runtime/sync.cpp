#include "platform/runtime/sync.hpp"

namespace velkor::platform::runtime {

Semaphore::Semaphore(std::size_t value) : value_(value) {}

Async<void> Semaphore::acquire() {
  // Checked before a free permit is taken: a cancelled task would never release it.
  co_await detail::check_cancelled();
  // Served in order: a newcomer does not overtake waiters even when a permit is free.
  if (value_ > 0 && waiters_.empty()) {
    --value_;
    co_return;
  }
  // Woken with a permit and cancelled before it resumed: the permit goes on.
  co_await waiters_.wait([this] { release(); });
}

void Semaphore::release() {
  // The permit passes straight to the oldest waiter.
  if (!waiters_.wake_one()) ++value_;
}

Async<SemaphoreHold> SemaphoreHold::acquire(Semaphore& s) {
  co_await s.acquire();
  co_return SemaphoreHold(&s);
}

}  // namespace velkor::platform::runtime
