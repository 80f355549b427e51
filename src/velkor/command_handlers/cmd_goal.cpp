/*
 * Asks for a goal, starts the pipeline as a background task and waits for it to end. The task's
 * handle is shared through app.current_goal_task, which lets a later /goal find and cancel a run
 * that is still active. That is why an older task is dealt with first, before the prompt opens,
 * and why the handle is released on every way out of the try block.
 */
#include "velkor/command_handlers/cmd_goal.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::command_handlers::cmd_goal {
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
using runtime::Task;

namespace detail {
GoalEntry& goal_entry() {
  static GoalEntry entry = [](env::App& app, std::string user_input) {
    return goal_pipeline::goal_pipeline(app, std::move(user_input));
  };
  return entry;
}
}  // namespace detail

namespace {

// Clears the handle unless a newer /goal has stored its own task there by now.
void release_handle(env::App& app, const std::optional<Task<void>>& own) {
  // If a second /goal has replaced task A with task B while A was ending, the handles differ and B
  // stays registered.
  if (app.current_goal_task && own && *app.current_goal_task == *own) app.current_goal_task.reset();
}

}  // namespace

runtime::Async<void> cmd_goal(env::App& app) {
  co_await utils::cancel_older_task(
      app.current_goal_task,
      "cmd_goal called while a previous goal task was active. Cancelling old task.");
  app.current_goal_task.reset();
  app.print(
      "\nPlease enter your goal (Up-Arrow for the last goal; Ctrl+S/Ctrl+Enter to submit; Ctrl+R "
      "to "
      "reset.)",
      "default");
  app.enter_goal_prompt();
  app.clear_input();

  // Declared outside the try block so that both exits can compare it with the shared handle. It
  // stays empty when no task was started, and release_handle then does nothing.
  std::optional<Task<void>> own;
  try {
    try {
      std::string goal_text = text::strip(co_await app.wait_for_input());
      if (goal_text.empty()) {
        app.print("\nGoal input cancelled or empty.", "yellow");
        app.back_to_command_mode();
      } else {
        utils::save_last_goal(app, goal_text);
        own = utils::background_task(detail::goal_entry()(app, goal_text), "goal_pipeline");
        // Stored before the wait below, since during that wait another command can run and must be
        // able to find this task.
        app.current_goal_task = own;
        co_await own->join();
      }
    } catch (const runtime::Cancelled&) {
      logging::debug("cmd_goal was cancelled by user (Ctrl+R or programmatic abort).");
    } catch (const std::exception& e) {
      app.print("\nAn error occurred during goal processing: " + std::string(e.what()), "red");
      logging::exception("Error in cmd_goal execution: {}", e.what());
      app.back_to_command_mode();
    }
  } catch (...) {
    release_handle(app, own);
    throw;
  }
  release_handle(app, own);
}

}  // namespace velkor::command_handlers::cmd_goal
