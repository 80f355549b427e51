#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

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

asio::io_context& workers() {
  // Its threads come as jobs need them (post_to_workers) and leave when idle. Never destroyed, so
  // the end of the process never joins a worker that is still blocked in a job (a read of a FIFO
  // that has no writer, say): the threads end with the process.
  struct Pool {
    asio::io_context context;
    // Out of jobs, a worker waits for the next one until it leaves.
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
  };
  static Pool& pool = *new Pool;
  return pool.context;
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
// Blocks freed by the workers stay in the allocator's per-thread arenas and caches, so a burst of
// work (a scan of a large tree, say) would leave the process holding its peak for the rest of the
// session. A worker idle for a second leaves; a thread's cache of freed blocks goes back to its
// arena only when the thread ends, and it pinned pages all over the heap. Once the last one has
// gone, the free memory goes back to the system.
constexpr auto RETIRE_AFTER = std::chrono::seconds(1);

// The size of Python's default executor, min(32, cores + 4), which also starts a thread only for
// a job that finds none idle: a start that needs two workers makes two, not twelve.
const std::size_t MAX_WORKERS =
    std::min(32u, std::max(1u, std::thread::hardware_concurrency()) + 4);

struct Workers {
  std::mutex mutex;
  std::size_t running = 0;  // jobs posted and not yet ended
  std::size_t started = 0;  // workers that have not retired
  bool trim_due = false;    // jobs ran since the last trim
  std::list<std::thread> threads;
  std::list<std::thread> retired;  // the last worker to leave, to be joined by the next
};
// Never destroyed: a joinable thread's destructor would end the process.
Workers& pool_state() {
  static auto* state = new Workers;
  return *state;
}

// Joins the threads it is given, so that their caches are back in the arenas, then trims.
void trim_after(std::list<std::thread>* ended) {
  for (auto& t : *ended) t.join();
  delete ended;
  trim_memory();
}

// Each leaving worker is joined by the next thread to leave, which thus ends only after every
// one before it. The last worker hands itself to a thread that trims once it has ended.
void work(std::list<std::thread>::iterator self) {
  Workers& st = pool_state();
  while (true) {
    if (workers().run_one_for(RETIRE_AFTER) > 0) continue;
    std::list<std::thread> previous;
    bool trim_here = false;
    {
      std::lock_guard lock(st.mutex);
      if (st.running >= st.started) continue;  // every job queued or running keeps a worker
      --st.started;
      previous.swap(st.retired);
      st.retired.splice(st.retired.end(), st.threads, self);
      if (st.started == 0 && st.running == 0 && st.trim_due) {
        st.trim_due = false;
        auto* ended = new std::list<std::thread>;
        ended->splice(ended->end(), st.retired);
        auto trimmer = st.retired.emplace(st.retired.end());
        try {
          *trimmer = std::thread(trim_after, ended);
        } catch (const std::system_error&) {
          // No thread to spare: this one trims, its own cache aside.
          st.retired.erase(trimmer);
          st.retired.splice(st.retired.end(), *ended);
          delete ended;
          trim_here = true;
        }
      }
    }
    for (auto& t : previous) t.join();
    if (trim_here) trim_memory();
    return;
  }
}

void add_worker_if_needed(Workers& st) {
  if (st.started >= st.running || st.started >= MAX_WORKERS) return;
  auto self = st.threads.emplace(st.threads.end());
  try {
    *self = std::thread(work, self);
  } catch (...) {
    st.threads.erase(self);
    throw;
  }
  ++st.started;
}

struct JobEnd {
  ~JobEnd() {
    Workers& st = pool_state();
    std::lock_guard lock(st.mutex);
    --st.running;
    st.trim_due = true;
  }
};
}  // namespace

void post_to_workers(std::function<void()> job) {
  {
    Workers& st = pool_state();
    std::lock_guard lock(st.mutex);
    ++st.running;
    try {
      add_worker_if_needed(st);
    } catch (...) {
      --st.running;
      throw;
    }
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
