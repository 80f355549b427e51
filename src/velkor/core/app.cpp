// Default bodies of the application operations beyond print: stand-ins (tests' fake applications)
// that do not offer one fail loudly instead of doing nothing. And the registry of the running
// application.

#include <atomic>
#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::env {
namespace {

// Registered and unregistered from any thread; read on the loop.
constinit std::atomic<App*> registered_app{nullptr};

// Raises RuntimeError with the operation's name at the end: clear_input gives "The application
// offers no clear_input". Being noreturn, it lets callers end without a value.
[[noreturn]] void unavailable(const char* operation) {
  throw platform::runtime::RuntimeError(std::string("The application offers no ") + operation);
}

}  // namespace

void App::print(const platform::tui::StyledText&) {
  unavailable("styled print");
}
void App::disable_input(std::string_view) {
  unavailable("disable_input");
}
void App::enable_input() {
  unavailable("enable_input");
}
platform::runtime::Async<std::string> App::wait_for_input() {
  unavailable("wait_for_input");
  // Never reached, but a co_return makes this body a coroutine, so the error goes through the
  // Async's promise instead of being thrown like a plain function's.
  co_return std::string();
}
// Quiet rather than failing, in step with answers_prompts(), which is true by default.
void App::expect_an_answer(std::optional<std::string>) {}
platform::runtime::Async<std::string> App::get_choice(std::vector<std::string>,
                                                      std::optional<std::string>) {
  unavailable("get_choice");
  co_return std::string();
}
void App::clear_input() {
  unavailable("clear_input");
}
void App::set_input_text(std::string_view) {
  unavailable("set_input_text");
}
void App::show_activity(std::optional<std::string>) {}
void App::follow_output() {}
void App::save_login_details(const std::optional<std::string>&) {
  unavailable("save_login_details");
}
platform::runtime::Async<void> App::trigger_email_sync() {
  unavailable("trigger_email_sync");
  co_return;
}
platform::runtime::Async<void> App::abort_process() {
  unavailable("abort_process");
  co_return;
}
void App::request_exit(int, std::vector<std::string>) {
  unavailable("request_exit");
}
void App::write_stderr_line(std::string) {
  unavailable("write_stderr_line");
}
void App::request_quit() {
  if (!quit_outcome) {
    request_exit(0);
    return;
  }
  const QuitOutcome outcome = *quit_outcome;
  // The line is passed even when empty: a default outcome sends status 0 and a list of one empty
  // string, whereas the branch above sends no lines.
  request_exit(outcome.status, {outcome.stderr_line});
}

// The registry of the running application.

void register_app(App* app) noexcept {
  // Pairs with the acquire load in get_app, so the loop sees what was written to the application
  // before it was registered. Only the pointer is kept: unregister before destroying the
  // application.
  registered_app.store(app, std::memory_order_release);
}

std::shared_ptr<GoalRecord> require_issue(const App& app) {
  // One locked read: the handle checked is the handle returned, even if set_issue swaps the record
  // in between.
  auto record = app.issue();
  require_issue(record);
  return record;
}

App& get_app(std::source_location where) {
  platform::runtime::assert_on_loop_thread(where);
  App* app = registered_app.load(std::memory_order_acquire);
  if (app == nullptr) throw platform::runtime::RuntimeError("No application is registered");
  return *app;
}

}  // namespace velkor::env
