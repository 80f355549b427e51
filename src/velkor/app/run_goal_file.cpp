#include "velkor/app/run_goal_file.hpp"

#include <optional>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::run_goal_file {
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;

namespace detail {
Pipeline& pipeline() {
  static Pipeline entry = [](env::App& app, std::string user_input) {
    return goal_pipeline::goal_pipeline(app, std::move(user_input));
  };
  return entry;
}
}  // namespace detail

namespace {

constexpr const char* CANCELLED_LINE = "CLI goal cancelled by user.";
// The user's quit while a goal-file run with -x has no outcome yet.
constexpr int QUIT_STATUS = 130;

bool filled(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Sets the application's quit outcome for the run's lifetime (with -x only).
class QuitWhileRunning {
 public:
  QuitWhileRunning(env::App& app, bool exit_flag) : app_(app), set_(exit_flag) {
    if (set_) app_.quit_outcome = env::App::QuitOutcome{QUIT_STATUS, CANCELLED_LINE};
  }
  ~QuitWhileRunning() {
    if (set_) app_.quit_outcome.reset();
  }
  QuitWhileRunning(const QuitWhileRunning&) = delete;
  QuitWhileRunning& operator=(const QuitWhileRunning&) = delete;

 private:
  env::App& app_;
  bool set_;
};

// The goal file's text, read in a worker: a FIFO without a writer then holds one worker thread,
// never the loop. Nothing when it cannot be read: said on the screen, in the log and on standard
// error, and with -x the program ends with status 1.
runtime::Async<std::optional<std::string>> read_goal_text(env::App& app,
                                                          const std::string& goal_path,
                                                          bool exit_flag) {
  try {
    co_return co_await runtime::to_thread([goal_path] {
      return platform::text::decode_text_file(platform::misc::read_file(goal_path));
    });
  } catch (const std::exception& e) {
    app.print("\nFailed to read goal file: " + goal_path, "red");
    logging::exception("Error reading CLI goal file {}: {}", goal_path, e.what());
    app.write_stderr_line("Error: failed to read goal file " + goal_path + ": " + e.what());
    if (exit_flag) app.request_exit(1);
  }
  co_return std::nullopt;
}

// Waits for the start-up's login: its failure is only logged, its cancellation passes (the run
// ends there silently).
runtime::Async<void> await_auto_login(env::App& app) {
  if (!app.auto_login_task) co_return;
  runtime::Task<void> login = *app.auto_login_task;
  try {
    co_await login.join();
  } catch (const std::exception&) {
    logging::log_exception(logging::Level::DEBUG, std::current_exception(),
                           "auto_login_task raised an exception");
  }
}

// Runs the goal pipeline as the current goal task; true when the user cancelled it (Ctrl+R).
runtime::Async<bool> run_pipeline(env::App& app, std::string goal_text) {
  std::optional<runtime::Task<void>> goal;
  try {
    app.current_goal_task =
        utils::background_task(detail::pipeline()(app, std::move(goal_text)), "goal_pipeline");
    goal = app.current_goal_task;
    co_await goal->join();
  } catch (const runtime::Cancelled&) {
    // Only the goal task's own cancellation (Ctrl+R) is the user's; this run's passes on.
    if (!goal || !goal->cancelled()) throw;
    co_return true;
  } catch (const std::exception& e) {
    logging::exception("Error while awaiting the CLI goal workflow: {}", e.what());
    // A goal that ended by an error did not get to its clean-up: the box must not stay locked.
    app.back_to_command_mode();
  }
  co_return false;
}

// The failing checks of the goal's record, as the outcome line names them.
std::string failed_check_names(const env::App& app) {
  std::vector<std::string> names;
  if (const auto record = app.issue())
    for (const env::FailedCheck& failed : record->failed_checks) names.push_back(failed.check);
  return platform::text::join(names, ", ");
}

// With -x: the line the goal's outcome calls for.
std::string outcome_line(const env::App& app, const std::optional<std::string>& status) {
  if (status == "success") return "CLI goal completed successfully.";
  if (status == goal_pipeline::FAILED_CHECKS)
    return "CLI goal finished with failing checks: " + failed_check_names(app) + ".";
  if (status == goal_pipeline::NOT_MADE)
    return "CLI goal finished, but some of its listed changes were not made.";
  if (status == goal_pipeline::NOT_COMMITTED)
    return "CLI goal finished, but its changes were not committed.";
  if (status == "failure") return "CLI goal failed.";
  return "CLI goal did not complete successfully.";
}

// With -x: the line and exit status the goal's outcome calls for (none for a cancelled goal).
void exit_for_outcome(env::App& app) {
  const std::optional<std::string> status = app.goal_status;
  if (status == "cancelled") return;
  app.write_stderr_line(outcome_line(app, status));
  app.request_exit(status == "success" ? 0 : 1);
}

}  // namespace

runtime::Async<void> run_goal_file(env::App& app) {
  const nlohmann::ordered_json& options = app.cli_options;
  if (!options.contains("goal") || !options["goal"].is_string()) co_return;
  const std::string goal_path = options["goal"].get<std::string>();
  if (goal_path.empty()) co_return;
  const bool exit_flag = options.contains("exit") && platform::misc::truthy(options["exit"]);

  // With -x a quit before the outcome leaves a goal unfinished: the status says so.
  QuitWhileRunning quit_guard(app, exit_flag);
  std::optional<std::string> goal_text = co_await read_goal_text(app, goal_path, exit_flag);
  if (!goal_text) co_return;
  // Locked from here, so no command can start a second goal while the login is awaited.
  app.disable_input("Running goal from CLI");
  co_await await_auto_login(app);
  if (!filled(app.firebase_id_token) || !filled(app.user_id)) {
    const std::string message = "\nAutomatic login failed; aborting CLI goal: " + goal_path;
    app.print(message, "red");
    app.write_stderr_line(message);
    app.back_to_command_mode();
    if (exit_flag) app.request_exit(1);
    co_return;
  }
  if (app.current_goal_task && !app.current_goal_task->done()) {
    // The box was unlocked (Ctrl+R) and the user started a goal of their own: theirs goes on.
    app.print(std::string("\n") + CANCELLED_LINE, "yellow");
    app.write_stderr_line(CANCELLED_LINE);
    co_return;
  }

  app.goal_status.reset();
  try {
    if (co_await run_pipeline(app, std::move(*goal_text))) {
      app.print(std::string("\n") + CANCELLED_LINE, "yellow");
      app.write_stderr_line(CANCELLED_LINE);
      co_return;
    }
    if (exit_flag) exit_for_outcome(app);
  } catch (const std::exception&) {
    app.write_stderr_line("Error running the CLI goal.");
    app.request_exit(1);
  }
}

}  // namespace velkor::run_goal_file
