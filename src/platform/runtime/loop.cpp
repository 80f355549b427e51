#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/thread.hpp"

namespace velkor::platform::runtime {

namespace asio = boost::asio;

namespace {
// The thread that runs (or last ran) the loop; the program's main thread until then, as static
// initialisation runs there.
std::atomic<std::thread::id> loop_owner{std::this_thread::get_id()};
}  // namespace

asio::io_context& loop() {
  static asio::io_context ctx{1};
  return ctx;
}

asio::any_io_executor loop_executor() { return loop().get_executor(); }

asio::thread_pool& workers() {
  // The size of Python's default executor: min(32, cores + 4).
  static asio::thread_pool pool{
      static_cast<std::size_t>(std::min(32u, std::max(1u, std::thread::hardware_concurrency()) + 4))};
  return pool;
}

void post_to_loop(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

bool on_loop_thread() { return loop().get_executor().running_in_this_thread(); }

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

void post_to_workers(std::function<void()> job) { asio::post(workers(), std::move(job)); }
}  // namespace detail

bool is_cancellation(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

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
