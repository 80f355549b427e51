#pragma once
// to_thread: blocking work on the worker pool, resumed on the loop.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/async.hpp"
#include "platform/runtime/detail/waiter.hpp"

namespace velkor::platform::runtime {

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus();

// Runs fn(0) ... fn(count - 1) on up to `width` threads: the calling thread and up to width - 1
// jobs of the worker pool, all taking indices from one shared counter. The caller never waits for
// a job that has not started (a late job finds nothing left and ends), so callers that are
// themselves pool threads cannot deadlock the pool. Returns when every index is done; the first
// error stops the hand-out of indices and is rethrown. Blocking: call it off the loop.
void parallel_for(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& fn);

namespace detail {
void post_to_workers(std::function<void()> job);

template <typename R>
struct ThreadJob {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  bool finished = false;  // touched on the loop thread only
};

// Posts fn to the pool; its result lands in the job and wakes the job's waiter on the loop.
template <typename R, typename F>
std::shared_ptr<ThreadJob<R>> start_job(F fn) {
  auto job = std::make_shared<ThreadJob<R>>();
  post_to_workers([job, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        job->value = true;
      } else {
        job->value.emplace(fn());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    post_to_loop([job] {
      job->finished = true;
      job->waiter->wake();
    });
  });
  return job;
}

template <typename R>
R job_result(ThreadJob<R>& job) {
  if (job.error) std::rethrow_exception(job.error);
  if constexpr (!std::is_void_v<R>) return std::move(*job.value);
}
}  // namespace detail

// Runs fn on the worker pool and returns its result (or rethrows its exception) on the loop
// thread. When the awaiting task is cancelled, Cancelled comes at once; the job runs to its end
// and its result is dropped.
template <typename F>
Async<std::invoke_result_t<F>> to_thread(F fn) {
  using R = std::invoke_result_t<F>;
  co_await detail::check_cancelled();
  auto job = detail::start_job<R>(std::move(fn));
  co_await detail::wait_on(job->waiter);
  co_return detail::job_result(*job);
}

// Like to_thread, but a cancellation of the awaiting task does not end the wait: the wait goes on
// until the job has finished, its result is dropped, and only then Cancelled is thrown. For jobs
// that touch state the next task would otherwise see half-changed.
template <typename F>
Async<std::invoke_result_t<F>> to_thread_waiting(F fn) {
  using R = std::invoke_result_t<F>;
  co_await detail::check_cancelled();
  auto job = detail::start_job<R>(std::move(fn));
  bool cancelled = false;
  while (true) {
    try {
      co_await detail::wait_on(job->waiter);
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (job->finished) break;
    job->waiter = std::make_shared<detail::Waiter>();
  }
  if (cancelled) throw Cancelled{};
  co_return detail::job_result(*job);
}

}  // namespace velkor::platform::runtime
