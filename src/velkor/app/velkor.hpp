#pragma once
// The running application: the screen (output pane above the input box), the session state, the
// settings file, the start-up, the busy spinner, prompts, the login session and the abort key.

#include <cstdint>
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
#include "velkor/app/command_input.hpp"
#include "velkor/core/app.hpp"

namespace velkor::velkor {

using Json = nlohmann::ordered_json;
template <typename T = void>
using Async = platform::runtime::Async<T>;

// The eight spinner frames, each two cells wide.
inline constexpr std::array<std::string_view, 8> spinner_chars = {
    "\u288e ", "\u280e\u2801", "\u280a\u2811", "\u2808\u2831",
    " \u2871", "\u2880\u2870", "\u2884\u2860", "\u2886\u2840"};

// The width at which the output pane's Markdown entries are laid out for the plain transcript.
inline constexpr int TRANSCRIPT_WIDTH = 100;
// The output pane's last row while it is scrolled up and new output has arrived below.
inline constexpr std::string_view UNSEEN_OUTPUT = "new output below: Ctrl+End";
// What a prompt without a terminal fails the goal with, unless the asker names its question
// (the prompt's unanswerable_reason).
inline constexpr std::string_view NEEDS_AN_ANSWER =
    "This goal needs an answer from the user; run it in a terminal, or add #full-auto.";

// The start block's line when the project folder is the home folder or holds it.
inline constexpr std::string_view HOME_FOLDER_WARNING =
    "\nThe working directory is or holds your home folder: /init and goals would read every file "
    "in it, keys included.";

namespace detail {
// Lines for a file descriptor, written in order by a thread of their own, so that a slow reader
// never holds the loop. At most LIMIT bytes wait; beyond that write_line waits for the writer, so
// nothing is dropped and memory stays bounded. A write error (a closed pipe) ends the output:
// logged once, later lines dropped.
class LineWriter {
 public:
  static constexpr std::size_t LIMIT = 8 * 1024 * 1024;
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Adds a line feed.
  void write_line(std::string line);
  // Writes what waits, then stops the thread; once.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace detail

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
  // The same without a terminal, for velkor -g FILE -x where /dev/tty cannot be opened: the
  // interface runs on the terminal layer's headless back end, every entry of the output pane goes
  // to standard output as plain text, a prompt fails the goal (unanswerable_prompt) instead of
  // waiting, SIGINT is the user's quit, and the goal file's run ends the program.
  int run_without_terminal();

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
  void follow_output() override;
  Async<void> run_spinner(std::uint64_t generation);
  void start_spinner();
  void stop_spinner();
  Async<std::string> wait_for_input() override;
  Async<std::string> get_choice(
      std::vector<std::string> keys = {},
      std::optional<std::string> unanswerable_reason = std::nullopt) override;
  bool answers_prompts() const override { return !transcript_; }
  void expect_an_answer(std::optional<std::string> unanswerable_reason = std::nullopt) override;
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
  // Moves on at each stop: a spinner whose sleep ended just before its cancellation sees that it
  // was stopped and draws no further frame over text handed back to the box.
  std::uint64_t spinner_generation = 0;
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
  // Writes an entry to the output pane (queued until the pane exists) and to the transcript.
  void show(std::function<void(platform::tui::Log&)> entry);
  void transcribe(const platform::tui::Log& log);
  // After the loop: the held standard-error lines, then the exit status.
  int end_of_run(int code);
  // Without a terminal, a prompt cannot be answered: it stops the goal (see run_without_terminal)
  // with the prompt's reason, or NEEDS_AN_ANSWER when it has none.
  void refuse_prompt(std::optional<std::string> unanswerable_reason = std::nullopt);

  Options options_;
  platform::tui::Log* output_ = nullptr;
  std::vector<std::function<void(platform::tui::Log&)>> queued_;
  bool settings_unreadable_ = false;
  std::optional<int> exit_status_;
  // One queue: the held standard-error lines in order, then the exit request's lines.
  std::vector<std::string> exit_lines_;
  bool on_terminal_ = false;
  std::optional<platform::runtime::Task<void>> exit_task_;
  // Set while run_without_terminal runs: where the pane's entries go as plain text.
  std::unique_ptr<detail::LineWriter> transcript_;
};

}  // namespace velkor::velkor
