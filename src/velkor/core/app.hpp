#pragma once
// The running application as every module sees it: the state owners (input mode, sign-in,
// usage), the App interface with the session's fields, and its registry.
// Module `env` is this header and the five beside it: settings.hpp, codebase_types.hpp,
// goal_record.hpp, project_dirs.hpp and protected_places.hpp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::platform::tui {
class StyledText;
}  // namespace velkor::platform::tui

namespace velkor::env {

// The goal record (velkor/core/goal_record.hpp); the application only holds it.
class GoalRecord;

// The input box's mode (loop thread only). Only these methods change it: each prompt has one
// way in, and App::back_to_command_mode is the one way back that also hands the box over.
class InputModeState {
 private:
  enums::InputMode mode_ = enums::InputMode::COMMAND;

 public:
  InputModeState() = default;
  InputModeState(const InputModeState&) = delete;
  InputModeState& operator=(const InputModeState&) = delete;

  const enums::InputMode& input_mode = mode_;
  // The box waits for a goal (/goal).
  void enter_goal_prompt() { mode_ = enums::InputMode::WAITING_FOR_GOAL; }
  // The box waits for a text: an answer, feedback.
  void enter_text_prompt() { mode_ = enums::InputMode::WAITING_FOR_TEXT; }
  // The box waits for one of the picker's keys (get_choice).
  void enter_picker() { mode_ = enums::InputMode::PICKER; }
  // The box sends chat messages until the chat ends.
  void enter_chat() { mode_ = enums::InputMode::CHAT; }
  // The box takes commands again; it is left locked or unlocked as it is.
  void leave_prompt() { mode_ = enums::InputMode::COMMAND; }
  // Any mode, as a test's starting point (tests only).
  void set_input_mode_for_test(enums::InputMode mode) { mode_ = mode; }
};

// Who is signed in (loop thread only); nullopt is "none". Only these methods change it, so a
// sign-in, a token refresh and a sign-out each change the fields together.
class SignInSession {
 private:
  std::optional<std::string> id_token_;
  std::optional<std::string> refresh_token_;
  std::optional<std::string> user_id_;
  std::optional<std::string> email_;

 public:
  struct Credentials {
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> user_id;
    std::optional<std::string> email;
  };

  SignInSession() = default;
  SignInSession(const SignInSession&) = delete;
  SignInSession& operator=(const SignInSession&) = delete;

  const std::optional<std::string>& firebase_id_token = id_token_;
  const std::optional<std::string>& firebase_refresh_token = refresh_token_;
  const std::optional<std::string>& user_id = user_id_;
  const std::optional<std::string>& user_email = email_;
  // Both the ID token and the user id are set.
  bool is_logged_in() const { return id_token_.has_value() && user_id_.has_value(); }

  // A new sign-in: all four fields as given.
  void sign_in(Credentials credentials) {
    id_token_ = std::move(credentials.id_token);
    refresh_token_ = std::move(credentials.refresh_token);
    user_id_ = std::move(credentials.user_id);
    email_ = std::move(credentials.email);
  }
  // The signed-in user's address, learnt after the tokens.
  void set_user_email(std::optional<std::string> email) { email_ = std::move(email); }
  // A refresh's pair of tokens; the user stays.
  void refresh_tokens(std::optional<std::string> id_token,
                      std::optional<std::string> refresh_token) {
    id_token_ = std::move(id_token);
    refresh_token_ = std::move(refresh_token);
  }
  // A refresh that failed: the tokens and the user id go, the address stays.
  void drop_tokens() {
    id_token_.reset();
    user_id_.reset();
    refresh_token_.reset();
  }
  // /logout: nothing is left.
  void sign_out() {
    drop_tokens();
    email_.reset();
  }
};

// The session's usage figures (loop thread only); they only grow, by these methods.
class UsageCounters {
 public:
  struct Figures {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double session_cost = 0;
    double total_dev_time = 0;
  };

 private:
  Figures figures_;

 public:
  UsageCounters() = default;
  UsageCounters(const UsageCounters&) = delete;
  UsageCounters& operator=(const UsageCounters&) = delete;

  const std::int64_t& input_tokens = figures_.input_tokens;
  const std::int64_t& output_tokens = figures_.output_tokens;
  // Dollars the model calls cost.
  const double& session_cost = figures_.session_cost;
  // Hours of developer time the goals' accepted proposals estimated.
  const double& total_dev_time = figures_.total_dev_time;
  void count_input_tokens(std::int64_t tokens) { figures_.input_tokens += tokens; }
  void count_output_tokens(std::int64_t tokens) { figures_.output_tokens += tokens; }
  void count_cost(double dollars) { figures_.session_cost += dollars; }
  void count_dev_time(double hours) { figures_.total_dev_time += hours; }
  // All four, as a test's starting point (tests only).
  void set_usage_for_test(Figures figures) { figures_ = figures; }
};

// What every module sees of the running application. The application implements it and
// registers itself; callers hand it down, and get_app() reaches it where none can.
class App : public InputModeState, public SignInSession, public UsageCounters {
 public:
  // The project root is the working directory at start.
  App() : project_root(std::filesystem::absolute(std::filesystem::current_path())) {}
  explicit App(std::filesystem::path root) : project_root(std::move(root)) {}
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Writes one entry at the end of the output pane; style "markdown" (any case) renders Markdown.
  virtual void print(std::string_view text, std::string_view style = "default") = 0;
  // Plain texts pick the styled-name form above, not the StyledText one below.
  void print(const char* text, std::string_view style = "default") {
    print(std::string_view(text), style);
  }
  void print(const std::string& text, std::string_view style = "default") {
    print(std::string_view(text), style);
  }

  // The settings file's map; the balance gate reads its "balance" section.
  nlohmann::ordered_json app_config = nlohmann::ordered_json::object();
  // The last successful automatic payment of this run (UTC); never saved.
  std::optional<std::chrono::system_clock::time_point> last_auto_charge_time;

  // Set once at construction, so any thread may read it.
  const std::filesystem::path project_root;

  // ---- the application shell's state and operations (loop thread only) ----
  // A styled text goes to the output pane unchanged, span by span.
  virtual void print(const platform::tui::StyledText& text);
  // Locks and dims the input box and shows the spinner with `custom_message` and a tip.
  virtual void disable_input(std::string_view custom_message = "Working");
  // Stops the spinner, empties, unlocks, restores and focuses the input box.
  virtual void enable_input();
  // Leaves any prompt for command input and hands the box back (enable_input).
  void back_to_command_mode() {
    leave_prompt();
    enable_input();
  }
  // Empties the input box and gives it the focus; neither locks nor unlocks it.
  virtual void clear_input();
  // Puts `text` into the input box, the cursor at its end: a failed send hands the user's text
  // back (after enable_input).
  virtual void set_input_text(std::string_view text);
  // The tool action the busy line names after its message while a model step runs ("editing
  // src/app.py"); none clears it, and so do disable_input and enable_input. An application
  // without a busy line ignores it.
  virtual void show_activity(std::optional<std::string> activity);
  // Brings the output pane back to its end and has it follow new output again: whatever the user
  // submits, the answer to it is in view. An application without a pane ignores it.
  virtual void follow_output();
  // A new pending input future in input_future; its value, or Cancelled when the abort cancels it.
  virtual platform::runtime::Async<std::string> wait_for_input();
  // One key of `keys` ("y" and "n" when empty), lower-cased; Cancelled on the abort. Without
  // anyone to answer, the goal fails with `unanswerable_reason` (the question it asks and how to
  // get past it) when given, else with the general reason.
  virtual platform::runtime::Async<std::string> get_choice(
      std::vector<std::string> keys = {},
      std::optional<std::string> unanswerable_reason = std::nullopt);
  // Whether someone can answer a prompt: false without a terminal, where a prompt fails the goal.
  virtual bool answers_prompts() const { return true; }
  // Called by a prompt before it shows its question: without anyone to answer, fails the goal
  // as the prompt itself would (unanswerable_prompt, then Cancelled), so that a question nobody
  // can answer is never shown; only the line that explains why is. Does nothing otherwise. The
  // prompt passes the same reason as to get_choice.
  virtual void expect_an_answer(std::optional<std::string> unanswerable_reason = std::nullopt);
  // Stores the refresh token (none stores null) in the settings file's login section (a failure is
  // ignored).
  virtual void save_login_details(const std::optional<std::string>& refresh_token);
  // The backend e-mail sync after a sign-in; logs every failure, never raises.
  virtual platform::runtime::Async<void> trigger_email_sync();
  // Ctrl+R: withdraws the pending prompt, cancels and awaits the goal and init tasks.
  virtual platform::runtime::Async<void> abort_process();
  // Ends the run: the loop stops, the terminal is restored, then `stderr_lines` are written and
  // main returns `status`.
  virtual void request_exit(int status, std::vector<std::string> stderr_lines = {});
  // One line (a newline is added) for standard error. While the interface owns a terminal on
  // standard error it is held and written after the terminal is restored, in order.
  virtual void write_stderr_line(std::string text);
  // The user's quit (Ctrl+Q, Ctrl+C, /quit): request_exit with quit_outcome's status and line,
  // or with 0 and no line when there is none.
  void request_quit();
  struct QuitOutcome {
    int status = 0;
    std::string stderr_line;
  };
  // What a quit ends the program with while a goal-file run with "exit" waits for its goal.
  std::optional<QuitOutcome> quit_outcome;
  // Set by a prompt that nobody can answer (the program runs without a terminal) to the reason,
  // before the prompt raises Cancelled, which passes every stage's guard; the goal pipeline then
  // fails the goal with this text. Reset when a goal starts.
  std::optional<std::string> unanswerable_prompt;

  // The command-line options: "exit" (true) and "goal" (absolute path), each when given.
  nlohmann::ordered_json cli_options = nlohmann::ordered_json::object();
  // The project configuration (.velkor/config.json); nullopt before the first load.
  std::optional<nlohmann::ordered_json> project_config;
  // The latest scan's tree; null until the first scan.
  CodebaseTree codebase_structure;
  // The summaries mapping; the summaries job replaces it with the mapping it returns.
  std::shared_ptr<SummariesMap> codebase_summaries = std::make_shared<SummariesMap>();
  std::optional<platform::runtime::Future<std::string>> input_future;
  std::vector<std::string> picker_keys;
  enums::ThinkingLevel chat_thinking_level = enums::ThinkingLevel::DEFAULT;
  // The chat's messages, shared with the model call that extends them; null means no history.
  std::shared_ptr<nlohmann::ordered_json> chat_history =
      std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::array());
  std::optional<platform::runtime::Task<void>> current_goal_task;
  std::optional<platform::runtime::Task<void>> current_init_task;
  std::optional<platform::runtime::Task<void>> auto_login_task;
  // The model call of the chat's reply while it runs; Ctrl+R cancels it.
  std::optional<platform::runtime::Task<std::string>> chat_reply_task;
  // Closes the browser sign-in in progress, if any; true when one was open. /login installs it,
  // so that Ctrl+R, /logout and quitting end an attempt the user has left.
  std::function<bool()> sign_in_closer;
  bool close_sign_in() { return sign_in_closer && sign_in_closer(); }
  // "success", "cancelled" or "failure"; nullopt while a goal runs and before the first.
  std::optional<std::string> goal_status;
  // Per-command help texts from the README's command reference ("/goal" -> Markdown).
  nlohmann::ordered_json command_ref = nlohmann::ordered_json::object();
  // The product README downloaded at start; empty until then and after a failed download.
  std::string readme;
  // The goal text of the last goal of this run.
  std::string last_goal;

  // The current goal's record; null before the first goal. Safe from any thread.
  std::shared_ptr<GoalRecord> issue() const {
    std::lock_guard lock(issue_mutex_);
    return issue_;
  }
  void set_issue(std::shared_ptr<GoalRecord> record) {
    std::lock_guard lock(issue_mutex_);
    issue_ = std::move(record);
  }

 private:
  mutable std::mutex issue_mutex_;
  std::shared_ptr<GoalRecord> issue_;
};

// The application's goal record; RuntimeError "The application holds no goal record" when it has
// none (velkor/core/goal_record.hpp checks a handle read earlier).
std::shared_ptr<GoalRecord> require_issue(const App& app);

// Registers the application (nullptr unregisters). Safe from any thread.
void register_app(App* app) noexcept;
// The registered application, for code that no caller hands one: RuntimeError "No application is
// registered" when there is none. Loop thread only, as App's state is: every build aborts naming
// the caller when a worker asks (a worker is handed what it needs instead).
App& get_app(std::source_location where = std::source_location::current());

}  // namespace velkor::env
