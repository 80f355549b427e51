#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/memory.hpp"
#include "platform/runtime/thread.hpp"

namespace velkor::platform::runtime {

namespace asio = boost::asio;

namespace {
// The thread that runs (or last ran) the loop; the program's main thread until then, as static
// initialisation runs there.
std::atomic<std::thread::id> loop_owner{std::this_thread::get_id()};
}  // namespace

// Never destroyed, like the worker pool: a worker that ends its job while the process exits
// still posts its result here.
asio::io_context& loop() {
  static asio::io_context& ctx = *new asio::io_context{1};
  return ctx;
}

asio::any_io_executor loop_executor() {
  return loop().get_executor();
}

asio::thread_pool& workers() {
  // Its threads come as jobs need them (post_to_workers). Never destroyed, so the end of the
  // process never joins a worker that is still blocked in a job (a read of a FIFO that has no
  // writer, say): the threads end with the process.
  static asio::thread_pool& pool = *new asio::thread_pool{0};
  return pool;
}

void post_to_loop(std::function<void()> fn) {
  asio::post(loop(), std::move(fn));
}

bool on_loop_thread() {
  return loop().get_executor().running_in_this_thread();
}

namespace detail {
bool is_loop_thread() noexcept {
  return on_loop_thread() || loop_owner.load() == std::this_thread::get_id();
}

void off_loop_thread(std::source_location where) noexcept {
  std::fprintf(stderr, "%s:%u: %s: called off the event loop's thread\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

namespace {
// Blocks freed by the workers stay in the allocator's per-thread arenas, so a burst of work (a
// scan of a large tree, say) would leave the process holding its peak for the rest of the
// session. A second after the pool last ran a job, the free memory goes back to the system.
constexpr auto TRIM_AFTER = std::chrono::seconds(1);
std::atomic<std::size_t> jobs_running{0};  // posted and not yet ended
std::atomic<std::uint64_t> jobs_started{0};
std::atomic<bool> trim_planned{false};

// The size of Python's default executor, min(32, cores + 4), which also starts a thread only for
// a job that finds none idle: a start that needs two workers makes two, not twelve.
const std::size_t MAX_WORKERS =
    std::min(32u, std::max(1u, std::thread::hardware_concurrency()) + 4);
std::atomic<std::size_t> workers_started{0};

void add_worker_if_needed(std::size_t jobs) {
  std::size_t have = workers_started.load();
  while (have < jobs && have < MAX_WORKERS) {
    if (workers_started.compare_exchange_weak(have, have + 1)) {
      try {
        std::thread([] { workers().attach(); }).detach();
      } catch (...) {
        --workers_started;
        throw;
      }
      return;
    }
  }
}

void trim_when_idle() {
  if (trim_planned.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(workers(), TRIM_AFTER);
  const std::uint64_t started = jobs_started.load();
  timer->async_wait([timer, started](const boost::system::error_code& ec) {
    trim_planned = false;
    if (ec || jobs_running.load() != 0) return;  // the last job to end plans the next one
    if (jobs_started.load() != started) return trim_when_idle();
    trim_memory();
  });
}

struct JobEnd {
  ~JobEnd() {
    if (--jobs_running == 0) trim_when_idle();
  }
};
}  // namespace

void post_to_workers(std::function<void()> job) {
  const std::size_t jobs = ++jobs_running;
  ++jobs_started;
  try {
    add_worker_if_needed(jobs);
  } catch (...) {
    --jobs_running;
    throw;
  }
  asio::post(workers(), [job = std::move(job)] {
    const JobEnd counted;
    job();
  });
}
}  // namespace detail

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

namespace {
struct ParallelState {
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  std::exception_ptr error;
};

// Takes indices until none is left or an error stopped the hand-out.
void drain(ParallelState& st) {
  while (true) {
    std::size_t i = st.next.fetch_add(1);
    if (i >= st.count) return;
    try {
      (*st.fn)(i);
    } catch (...) {
      std::lock_guard lock(st.mutex);
      if (!st.error) st.error = std::current_exception();
      st.next.store(st.count);
      return;
    }
  }
}
}  // namespace

void parallel_for(std::size_t count, std::size_t width,
                  const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  auto st = std::make_shared<ParallelState>();
  st->count = count;
  st->fn = &fn;
  const std::size_t helpers = std::min(count, std::max<std::size_t>(width, 1)) - 1;
  for (std::size_t h = 0; h < helpers; ++h) {
    detail::post_to_workers([st] {
      {
        std::lock_guard lock(st->mutex);
        // Started after the work ran out: the caller may already be gone with `fn`.
        if (st->next.load() >= st->count) return;
        ++st->active;
      }
      drain(*st);
      std::lock_guard lock(st->mutex);
      if (--st->active == 0) st->idle.notify_all();
    });
  }
  drain(*st);
  std::unique_lock lock(st->mutex);
  st->idle.wait(lock, [&] { return st->active == 0; });
  if (st->error) std::rethrow_exception(st->error);
}

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

Async<void> reset_and_throw_cancelled() {
  co_await asio::this_coro::reset_cancellation_state();
  throw Cancelled{};
}

void run_until_complete(Async<void> main) {
  auto& ctx = loop();
  loop_owner.store(std::this_thread::get_id());
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(
      ctx,
      [](Async<void> body) -> Async<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await std::move(body);
      }(std::move(main)),
      [&](std::exception_ptr e) {
        error = e;
        finished = true;
      });
  ctx.restart();
  ctx.run();
  ctx.restart();
  if (!finished) throw std::logic_error("run_until_complete: the loop stopped before main ended");
  if (error) std::rethrow_exception(error);
}

}  // namespace velkor::platform::runtime
