/*
 * Runs the codebase preparation as a task that a later run can find and cancel. A new run first
 * cancels and clears the stored task, then starts its own, keeps one handle locally and one in the
 * app, and waits for the end. Comparing the two handles afterwards decides whether this run may
 * still give the command box back.
 */
#include "velkor/command_handlers/cmd_init.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "velkor/codebase/prepare_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::command_handlers::cmd_init {
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
using runtime::Task;

namespace detail {
// The reference reaches the one static function object, so replacing its content changes what the
// next run starts.
InitEntry& init_entry() {
  static InitEntry entry = [](env::App& app) { return prepare_codebase::prepare_codebase(app); };
  return entry;
}
}  // namespace detail

namespace {

// Hands the box back, unless a newer /init has stored its own task by now: that run owns the
// handle and the box.
void close_run(env::App& app, const std::optional<Task<void>>& own) {
  // An empty handle does not stop the hand-over; a stored task other than `own` does.
  if (app.current_init_task && !(own && *app.current_init_task == *own)) return;
  app.current_init_task.reset();
  app.back_to_command_mode();
}

}  // namespace

runtime::Async<void> cmd_init(env::App& app) {
  co_await utils::cancel_older_task(
      app.current_init_task,
      "cmd_init called while a previous init task was active. Cancelling old task.");
  app.current_init_task.reset();

  std::optional<Task<void>> own;
  try {
    try {
      // `own` stays empty if the start throws, and close_run then leaves a stored task alone.
      own = utils::background_task(detail::init_entry()(app), "prepare_codebase");
      app.current_init_task = own;
      co_await own->join();
    } catch (const runtime::Cancelled&) {
      logging::debug("cmd_init was cancelled by user (Ctrl+R or programmatic abort).");
    } catch (const std::exception& e) {
      app.print("\nAn error occurred during codebase initialization: " + std::string(e.what()),
                "red");
      logging::exception("Error in cmd_init execution: {}", e.what());
    }
  } catch (...) {
    // Reached by exceptions that are not std::exception and by those thrown inside the handlers
    // above.
    close_run(app, own);
    throw;
  }
  close_run(app, own);
}

}  // namespace velkor::command_handlers::cmd_init
