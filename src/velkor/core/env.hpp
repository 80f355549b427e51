#pragma once
// Settings of the program and the registry of the running application.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::platform::tui {
class StyledText;
}  // namespace velkor::platform::tui

namespace velkor::env {

// The per-project directory, relative to the working directory (the project root).
inline constexpr std::string_view VELKOR_DIR = ".velkor";
// The project configuration file inside VELKOR_DIR.
inline constexpr std::string_view PROJECT_CONFIG_FILE = "config.json";
// Threshold of the developer log; the log itself is opt-in (VELKOR_DEV_ENV).
inline constexpr platform::runtime::logging::Level LOGGING_LEVEL =
    platform::runtime::logging::Level::DEBUG;
// The most characters of a tool result that go back to a model.
inline constexpr std::size_t TOOL_OUTPUT_CHAR_LIMIT = 50000;
// The most rounds of clarifying questions in one goal; 0 or less asks none.
inline constexpr int MAX_CLARIFICATION_ROUNDS = 2;
// Bytes kept per stream of a shell run; the rest is read and dropped.
inline constexpr std::size_t SHELL_OUTPUT_CAPTURE_LIMIT = 16 * 1024 * 1024;

// ---- backend settings ----
// Compiled defaults (CMake cache variables) that a deployment overrides with VELKOR_<NAME>; each
// is read once, at first use (env_settings.cpp). The key settings default to placeholders that
// fail cleanly until configured.
// Name of the request header that carries the client credential.
const std::string& AUTH_HEADER_NAME();
// The client credential sent on every backend function call.
const std::string& ENCRYPTED_AUTH_KEY();
// Name of the header set to "true" on sealed calls.
const std::string& ENCRYPTION_HEADER_NAME();
// Placed between "/" and "_" in every backend function address.
const std::string& API_VERSION();
// Standard Base64 of the backend's X25519 public key; the default (32 zero bytes) cannot be sealed
// to.
const std::string& SEALED_BOX_SERVER_PUBLIC_KEY_B64();
// TCP port of the sign-in server.
int LOCAL_PORT();
// Measurement id of every analytics payload.
const std::string& GA_MEASUREMENT_ID();
// Seconds the browser sign-in waits for the page's callback; whole, so it prints as "300".
extern const int LOGIN_TIMEOUT_SECONDS;
// Dollars: below it the balance gate refuses paid work unless an automatic payment succeeds.
extern const double MIN_BALANCE;
// Dollars: the smallest automatic payment (never above DEFAULT_CHARGE_AMOUNT).
extern const double MIN_CHARGE;
// Seconds of cool-down after a successful automatic payment.
extern const double MIN_CHARGE_TIME;
// Dollars, whole numbers, the settings file's defaults of the balance section.
inline constexpr int DEFAULT_CHARGE_AMOUNT = 10;
inline constexpr int DEFAULT_TRIGGER_BALANCE = 2;
// Dollars per hour: the developer rate when the project configuration holds no valid dev_rate.
inline constexpr double DEFAULT_DEV_RATE = 100.0;
// The settings file, relative to the home directory; it holds the refresh token.
inline constexpr std::string_view APP_CONFIG_FILE = ".config/velkor/settings.yaml";
// The codebase summaries database, relative to the project root.
inline constexpr std::string_view CODEBASE_SUMMARIES_DB = ".velkor/codebase_summaries.db";
// The product web site (its README at <site>/README.md) and the package index, no trailing "/";
// compiled defaults overridden by VELKOR_SITE_URL and VELKOR_PACKAGE_INDEX_URL (env_app.cpp).
// Read at each call, so a test can point them at its emulator.
std::string SITE_URL();
std::string PACKAGE_INDEX_URL();
// The product README: SITE_URL() + "/README.md" (the start-up download and the command reference).
std::string README_URL();
// Seconds a project command (a shell run whose caller gives no time-out) may take: the compiled
// default (CMake cache variable VELKOR_PROJECT_COMMAND_TIMEOUT, 1800) or the environment variable
// of that name. Read once, at first use. A value that is not a finite number greater than 0
// raises ValueError at every call, and only here: it never becomes the default in silence.
double PROJECT_COMMAND_TIMEOUT();
namespace detail {
// Reads the backend settings, the project command time-out and the counted-file limit from the
// environment again (tests only).
void reload_backend_settings();
}  // namespace detail

// ---- codebase knowledge ----
// The largest file, in bytes, that the codebase scan reads and counts; larger ones get 0 tokens
// and are never summarised: the compiled default (CMake cache variable
// VELKOR_MAX_COUNTED_FILE_BYTES, 8 MiB) or the environment variable of that name. Read once, at
// first use. A value that is not a whole number greater than 0 raises ValueError at every call.
std::uint64_t MAX_COUNTED_FILE_BYTES();
// Summary model requests in flight at a time in one summaries job.
inline constexpr int MAX_AI_WORKERS = 8;
// The token budget of one batch of files summarised in one request.
inline constexpr std::int64_t FILE_BATCH_TOKEN_LIMIT = 20000;

// One node of the codebase tree. A tree is immutable once built and replaced whole, so worker
// threads may read it. The JSON form is the scan's record: directories {"name", "type":
// "directory", "children"}, files {"name", "type": "file", "mime", "tokens"}.
struct CodebaseNode {
  enum class Kind { DIRECTORY, FILE };
  std::string name;
  Kind kind = Kind::DIRECTORY;
  std::vector<CodebaseNode> children;  // directories: files first, then directories
  std::string mime;                    // files only
  std::int64_t tokens = 0;             // files only
  // The root of a scan only: the relative paths ("" for the root itself) of the folders the scan
  // could not list, below which nothing is known. Not part of the record's JSON form.
  std::vector<std::string> unlisted = {};
  bool is_directory() const { return kind == Kind::DIRECTORY; }
};
void to_json(nlohmann::ordered_json& j, const CodebaseNode& node);
// Raises ValueError for a value that is not a node of the form above.
void from_json(const nlohmann::ordered_json& j, CodebaseNode& node);
// Null until the first scan (the empty record).
using CodebaseTree = std::shared_ptr<const CodebaseNode>;

// The value stored per file in the summaries database. `checksum` has three states: absent
// (nullopt), null (an inner nullopt) and a text. `data` is the summary record, an object in the
// model's key order with `filepath` and `num_lines` (last). "Empty" means neither is present.
struct SummaryEntry {
  std::optional<std::optional<std::string>> checksum;
  std::optional<nlohmann::ordered_json> data;
  bool empty() const { return !checksum.has_value() && !data.has_value(); }
  bool operator==(const SummaryEntry&) const = default;
};
// {"checksum": ..., "data": {...}} with only the keys that are present.
void to_json(nlohmann::ordered_json& j, const SummaryEntry& entry);
// Raises ValueError unless `j` is an object whose `checksum`, when present, is null or a text and
// whose `data`, when present, is an object.
void from_json(const nlohmann::ordered_json& j, SummaryEntry& entry);
// Relative path to entry, ordered by key.
using SummariesMap = std::map<std::string, SummaryEntry>;

// ---- goals ----
// The goal directives as (name, pattern) pairs, in the order of the directive grammar. Each pattern
// matches one whole directive as written (no surrounding white space); they are matched
// case-insensitively. The flags' look-ahead keeps "#testing" and "#commit-msg" in the goal text
// (flag recognition itself is looser); an argument pattern also takes "#file()".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> DIRECTIVE_REGEX{{
    {"full-auto", R"re(#full-auto(?![\w-]))re"},
    {"clarify", R"re(#clarify(?![\w-]))re"},
    {"no-clarify", R"re(#no-clarify(?![\w-]))re"},
    {"yolo", R"re(#yolo(?![\w-]))re"},
    {"thinking", R"re(#thinking\([^)]*\))re"},
    {"llm-family", R"re(#llm-family\([^)]*\))re"},
    {"commit", R"re(#commit(?![\w-]))re"},
    {"no-commit", R"re(#no-commit(?![\w-]))re"},
    {"test", R"re(#test(?![\w-]))re"},
    {"no-test", R"re(#no-test(?![\w-]))re"},
    {"build", R"re(#build(?![\w-]))re"},
    {"no-build", R"re(#no-build(?![\w-]))re"},
    {"verbose", R"re(#verbose(?![\w-]))re"},
    {"file", R"re(#file\([^)]*\))re"},
    {"focus", R"re(#focus\([^)]*\))re"},
    {"file-focus", R"re(#file-focus\([^)]*\))re"},
    {"ignore", R"re(#ignore\([^)]*\))re"},
}};

// How a check stage's worker (the tests, the lint check, the build) left its check.
struct CheckResult {
  enum class State { NOT_RUN, PASSED, FAILED };
  State state = State::NOT_RUN;
  // FAILED: what still fails (the failing tests, the files with lint errors, the build's last
  // lines, or why the check or its repair could not run), for the goal's outcome line.
  std::string last_result;
  static CheckResult passed() { return {State::PASSED, {}}; }
  static CheckResult failed(std::string last_result) {
    return {State::FAILED, std::move(last_result)};
  }
  bool operator==(const CheckResult&) const = default;
};

// A check that ran in a goal and did not pass in the end: its name ("tests", "lint", "build")
// and its last result; JSON form {"check", "last_result"}.
struct FailedCheck {
  std::string check;
  std::string last_result;
  bool operator==(const FailedCheck&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FailedCheck& failed);

// One answered clarifying question; JSON form {"question", "answer"} in that order.
struct ClarificationEntry {
  std::string question;
  std::string answer;
  bool operator==(const ClarificationEntry&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ClarificationEntry& entry);

// The user's own choices from the goal text, copied when the record is published; later changes of
// the record's `files` leave them alone.
struct UserLists {
  std::vector<std::string> files;
  std::vector<std::string> focus;
  std::vector<std::string> ignore;
  bool operator==(const UserLists&) const = default;
};
// {"files": [...], "focus": [...], "ignore": [...]}.
void to_json(nlohmann::ordered_json& j, const UserLists& lists);

// The goal record of one goal. The goal pipeline builds a new one per goal and publishes it with
// App::set_issue; it is never copied. Worker threads (the file tools, checkpoint creation) reach
// it, so the two fields they write (`modified_files`, `checkpoint_id`) sit behind the record's own
// locks. `verbose` is written only before the record is published, so any thread may read it.
// Every other field belongs to the loop thread.
class GoalRecord {
 public:
  using ClarificationEntry = env::ClarificationEntry;
  using UserLists = env::UserLists;

  GoalRecord() = default;
  GoalRecord(const GoalRecord&) = delete;
  GoalRecord& operator=(const GoalRecord&) = delete;

  // ---- set when the record is composed, in this order ----
  // The goal text with every directive removed.
  std::string goal;
  // Relative paths of the files to change: the user's file patterns resolved at composition, then
  // the stages' selection.
  std::vector<std::string> files;
  std::vector<std::string> focus{"**"};
  std::vector<std::string> ignore;
  // (modified_files: the accessors below.)
  // The code-writing reply's change records, exactly as the model gave them (a JSON array of
  // {"filepath", "deleted", "explanation"}); read them through the delta readers below.
  nlohmann::ordered_json deltas = nlohmann::ordered_json::array();
  // #full-auto: no prompts (clarification skipped, proposal accepted); open_shell refuses what the
  // policy refuses instead of asking.
  bool full_auto = false;
  bool clarify = false;
  bool no_clarify = false;
  bool commit = false;
  bool no_commit = false;
  // #yolo: open_shell runs every command unasked (also set by its (Y) answer).
  bool yolo = false;
  enums::ThinkingLevel thinking = enums::ThinkingLevel::DEFAULT;
  std::optional<enums::LlmFamily> llm_family;
  // #verbose: extra progress lines.
  bool verbose = false;
  // Every directive as written in the goal text, in order, duplicates kept.
  std::vector<std::string> directives;
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;

  // ---- absent until their first writer sets them ----
  std::optional<UserLists> user_lists;
  std::optional<std::vector<ClarificationEntry>> clarification;
  std::optional<std::string> clarified_goal;
  // The accepted proposal's Markdown.
  std::optional<std::string> proposal;
  // The accepted proposal's estimate in hours, the decoded JSON number as the reply gave it.
  std::optional<nlohmann::ordered_json> dev_time;

  // ---- written by the test, lint and build stages (loop thread) ----
  // The checks that ran and did not pass in the end, in stage order. A goal with any is not a
  // success.
  std::vector<FailedCheck> failed_checks;
  // The modified files that a check stage's tools changed first (path as the tools gave it, the
  // check's name), in the order they were changed; the commit stage explains them by it.
  std::vector<std::pair<std::string, std::string>> check_changes;

  // The current checkpoint; nullopt when there is none.
  std::optional<std::string> checkpoint_id() const {
    std::lock_guard lock(checkpoint_mutex_);
    return checkpoint_id_;
  }
  void set_checkpoint_id(std::string id) {
    std::lock_guard lock(checkpoint_mutex_);
    checkpoint_id_ = std::move(id);
  }

  // The paths the file tools changed, as the models gave them: insertion order, no duplicates.
  // Worker threads add to it; a read returns a copy.
  std::vector<std::string> modified_files() const {
    std::lock_guard lock(modified_mutex_);
    return modified_files_;
  }
  void add_modified_file(std::string path) {
    std::lock_guard lock(modified_mutex_);
    for (const auto& p : modified_files_)
      if (p == path) return;
    modified_files_.push_back(std::move(path));
  }

  // The whole record in field order (logs and tests); absent optional fields are left out.
  nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex checkpoint_mutex_;
  std::optional<std::string> checkpoint_id_;
  mutable std::mutex modified_mutex_;
  std::vector<std::string> modified_files_;
};

// One change record of a record's `deltas`, read key by key: a missing key raises KeyError with
// the key in single quotes ('filepath'); a key of the wrong JSON type raises ValueError "Invalid
// '<key>' in the goal record's deltas". `deleted` is a truth test.
std::string delta_filepath(const nlohmann::ordered_json& delta);
bool delta_deleted(const nlohmann::ordered_json& delta);
std::string delta_explanation(const nlohmann::ordered_json& delta);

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
// registers itself; modules reach it through get_app().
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
  // A new pending input future in input_future; its value, or Cancelled when the abort cancels it.
  virtual platform::runtime::Async<std::string> wait_for_input();
  // One key of `keys` ("y" and "n" when empty), lower-cased; Cancelled on the abort.
  virtual platform::runtime::Async<std::string> get_choice(std::vector<std::string> keys = {});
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

// Creates the directory and its missing parents; an existing directory is no error (Python's
// os.makedirs with exist_ok). FileError naming the path that failed, e.g. "[Errno 17] File
// exists: '.velkor'" when a file stands there.
void make_dirs(std::string_view path);

// The application's goal record; RuntimeError "The application holds no goal record" when it has
// none. The second form checks a handle read earlier.
std::shared_ptr<GoalRecord> require_issue(const App& app);
GoalRecord& require_issue(const std::shared_ptr<GoalRecord>& record);

// Registers the application (nullptr unregisters). Safe from any thread.
void register_app(App* app) noexcept;
// The registered application; RuntimeError "No application is registered" when there is none.
App& get_app();

}  // namespace velkor::env
