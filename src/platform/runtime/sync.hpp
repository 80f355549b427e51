#pragma once
// Queue, Semaphore and Event on the loop, all with cancellable waits.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/async.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::runtime {

// Raised by Queue::get/put after shutdown() (and by join() never: join returns).
class QueueShutDown : public Error {
 public:
  QueueShutDown() : Error("queue shut down") {}
  const char* kind() const noexcept override { return "QueueShutDown"; }
};

// An unbounded (or bounded) FIFO queue with asyncio's task_done()/join() accounting.
// shutdown() ends every wait: join() returns, get() and put() raise QueueShutDown, so a producer
// that joins does not wait forever once its consumer has ended.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t maxsize = 0) : maxsize_(maxsize) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return maxsize_ != 0 && items_.size() >= maxsize_; }
  std::size_t unfinished() const { return unfinished_; }
  bool is_shut_down() const { return shut_down_; }

  // Adds without waiting; false when the queue is full or shut down.
  bool put_nowait(T item) {
    if (shut_down_ || full()) return false;
    items_.push_back(std::move(item));
    ++unfinished_;
    getters_.wake_one();
    return true;
  }
  Async<void> put(T item) {
    // Woken for room and cancelled before it resumed: the room goes to the next putter.
    while (full() && !shut_down_)
      co_await putters_.wait([this] {
        if (!full() && !shut_down_) putters_.wake_one();
      });
    if (shut_down_) throw QueueShutDown();
    co_await detail::check_cancelled();
    put_nowait(std::move(item));
  }
  std::optional<T> get_nowait() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    putters_.wake_one();
    return item;
  }
  Async<T> get() {
    while (items_.empty()) {
      if (shut_down_) throw QueueShutDown();
      // Woken for an item and cancelled before it resumed: the item goes to the next getter.
      co_await getters_.wait([this] {
        if (!items_.empty()) getters_.wake_one();
      });
    }
    co_await detail::check_cancelled();
    co_return *get_nowait();
  }
  // Marks one item got earlier as processed; ValueError when called more often than items came.
  void task_done() {
    if (unfinished_ == 0) throw ValueError("task_done() called too many times");
    if (--unfinished_ == 0) joiners_.wake_all();
  }
  // Waits until every item put was marked done (or the queue was shut down).
  Async<void> join() {
    while (unfinished_ > 0 && !shut_down_) co_await detail::wait_on(joiners_.add());
    co_await detail::check_cancelled();
  }
  void shutdown() {
    shut_down_ = true;
    getters_.wake_all();
    putters_.wake_all();
    joiners_.wake_all();
  }

 private:
  std::size_t maxsize_;
  std::deque<T> items_;
  std::size_t unfinished_ = 0;
  bool shut_down_ = false;
  detail::WaitList getters_, putters_, joiners_;
};

// A counting semaphore; waiters are served first come, first served. A waiter cancelled after
// release() handed it a permit gives the permit back (to the next waiter) and ends in Cancelled.
class Semaphore {
 public:
  explicit Semaphore(std::size_t value);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  Async<void> acquire();
  void release();
  bool locked() const { return value_ == 0; }
  std::size_t value() const { return value_; }

 private:
  std::size_t value_;
  detail::WaitList waiters_;
};

// Holds a semaphore for a scope: `auto held = co_await Hold::acquire(sem);`.
class SemaphoreHold {
 public:
  static Async<SemaphoreHold> acquire(Semaphore& s);
  SemaphoreHold(SemaphoreHold&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SemaphoreHold& operator=(SemaphoreHold&&) = delete;
  ~SemaphoreHold() {
    if (s_) s_->release();
  }

 private:
  explicit SemaphoreHold(Semaphore* s) : s_(s) {}
  Semaphore* s_;
};

class Event {
 public:
  void set() {
    set_ = true;
    waiters_.wake_all();
  }
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  // Returns once set() was called, even when clear() came before this waiter resumed.
  Async<void> wait() {
    if (!set_) co_await detail::wait_on(waiters_.add());
    co_await detail::check_cancelled();
  }

 private:
  bool set_ = false;
  detail::WaitList waiters_;
};

}  // namespace velkor::platform::runtime
