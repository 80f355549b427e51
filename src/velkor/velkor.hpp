#pragma once
// The running application: the screen (output pane above the input box), the session state, the
// settings file, the start-up, the busy spinner, prompts, the login session and the abort key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/command_input.hpp"
#include "velkor/env.hpp"

namespace velkor::velkor {

using Json = nlohmann::ordered_json;
template <typename T = void>
using Async = platform::runtime::Async<T>;

// The eight spinner frames, each two cells wide.
inline constexpr std::array<std::string_view, 8> spinner_chars = {
    "\u288e ", "\u280e\u2801", "\u280a\u2811", "\u2808\u2831",
    " \u2871", "\u2880\u2870", "\u2884\u2860", "\u2886\u2840"};

// What tests may replace; the real program uses the defaults.
struct Options {
  std::unique_ptr<platform::misc::PackageHost> package_host;  // null: the real host
  std::optional<std::vector<std::string>> new_features;       // nullopt: NEW_FEATURES
  std::optional<std::vector<std::string>> tips;               // nullopt: TIPS
  std::optional<bool> initialised;                            // nullopt: isInitialised()
  // Starts the removal of earlier runs' checkpoints; null: a worker thread as a background task
  // that shows what it kept.
  std::function<void()> schedule_checkpoint_cleanup;
};

class Velkor : public platform::tui::App, public env::App {
 public:
  static const char* const CSS;

  explicit Velkor(Json cli_options = Json::object(), Options options = {});
  ~Velkor() override;

  // Runs the screen and the loop until the application ends; the exit status.
  int run_app();

  std::optional<Json> load_app_config();
  void set_default_app_config();

  void compose(platform::tui::Compose& c) override;
  Async<void> on_key(platform::tui::KeyEvent& event) override;
  Async<void> on_mount() override;
  void action_quit() override;

  void print(std::string_view text, std::string_view style = "default") override;
  void print(const platform::tui::StyledText& text) override;
  void disable_input(std::string_view custom_message = "Working") override;
  void enable_input() override;
  void clear_input() override;
  void set_input_text(std::string_view text) override;
  void show_activity(std::optional<std::string> activity) override;
  Async<void> run_spinner();
  void start_spinner();
  void stop_spinner();
  Async<std::string> wait_for_input() override;
  Async<std::string> get_choice(std::vector<std::string> keys = {}) override;
  void save_login_details(const std::optional<std::string>& refresh_token) override;
  Async<void> download_remote_readme();
  Async<void> trigger_email_sync() override;
  Async<void> attempt_auto_login();
  Async<void> abort_process() override;
  void request_exit(int status, std::vector<std::string> stderr_lines = {}) override;
  // Held while run_app draws on the real terminal and standard error is a terminal, else written
  // at once; run_app writes the held lines, then the exit request's, once the terminal is
  // restored.
  void write_stderr_line(std::string text) override;

  // Set by compose.
  command_input::CommandInput* input = nullptr;
  std::optional<platform::runtime::Task<void>> spinner_task;
  std::string spinner_message = "Working";
  std::optional<std::string> current_tip;
  // The tool action shown after the spinner's frame, "(editing src/app.py)".
  std::optional<std::string> spinner_activity;

  // The exit request, once made, and the standard-error lines held until the end.
  std::optional<int> exit_status() const { return exit_status_; }
  const std::vector<std::string>& exit_lines() const { return exit_lines_; }

 private:
  Async<void> finish_exit(int status);
  platform::misc::PackageHost& host();

  Options options_;
  platform::tui::Log* output_ = nullptr;
  std::vector<std::function<void(platform::tui::Log&)>> queued_;
  bool settings_unreadable_ = false;
  std::optional<int> exit_status_;
  // One queue: the held standard-error lines in order, then the exit request's lines.
  std::vector<std::string> exit_lines_;
  bool on_terminal_ = false;
  std::optional<platform::runtime::Task<void>> exit_task_;
};

}  // namespace velkor::velkor
