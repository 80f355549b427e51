// Tasks that run to their end unawaited, kept so that the quit can cancel them.

#include "velkor/utils/background_tasks.hpp"

#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"

namespace velkor::utils {
namespace runtime = platform::runtime;

namespace {
// The background tasks still running, so the quit can cancel them.
std::vector<platform::runtime::Task<void>>& live_tasks() {
  static std::vector<platform::runtime::Task<void>> tasks;
  return tasks;
}
void prune() {
  std::erase_if(live_tasks(), [](const auto& t) { return t.done(); });
}
}  // namespace

platform::runtime::Task<void> background_task(platform::runtime::Async<void> coro,
                                              std::string name) {
  prune();
  auto task = platform::runtime::background_task(std::move(coro), std::move(name));
  live_tasks().push_back(task);
  return task;
}

platform::runtime::Async<void> cancel_older_task(std::optional<platform::runtime::Task<void>> older,
                                                 std::string warning) {
  if (!older || older->done()) co_return;
  runtime::logging::warning("{}", warning);
  older->cancel();
  co_await runtime::first_finished(std::vector<platform::runtime::Task<void>>{*older});
}

std::size_t cancel_background_tasks() {
  prune();
  std::size_t n = 0;
  for (auto& t : live_tasks())
    if (t.cancel()) ++n;
  return n;
}

bool background_tasks_running() {
  prune();
  return !live_tasks().empty();
}

}  // namespace velkor::utils
