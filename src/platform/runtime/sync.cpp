#include "platform/runtime/sync.hpp"

namespace velkor::platform::runtime {

Semaphore::Semaphore(std::size_t value) : value_(value) {}

Async<void> Semaphore::acquire() {
  // Served in order: a newcomer does not overtake waiters even when a permit is free.
  std::erase_if(queue_, [](const auto& w) { return w->ended(); });
  if (value_ > 0 && queue_.empty()) {
    --value_;
    co_await detail::check_cancelled();
    co_return;
  }
  auto w = std::make_shared<detail::Waiter>();
  queue_.push_back(w);
  // A woken waiter owns the permit release() handed over, even if it is cancelled afterwards.
  co_await detail::wait_on(w);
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
