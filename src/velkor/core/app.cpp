// Default bodies of the application operations beyond print: stand-ins (tests' fake applications)
// that do not offer one fail loudly instead of doing nothing.

#include <string>

#include "platform/runtime/runtime.hpp"
#include "velkor/core/app.hpp"

namespace velkor::env {
namespace {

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
  co_return std::string();
}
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
  request_exit(outcome.status, {outcome.stderr_line});
}

}  // namespace velkor::env
