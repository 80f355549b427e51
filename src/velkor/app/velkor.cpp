#include "velkor/app/velkor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <random>

#include "platform/process/process.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/testing.hpp"
#include "velkor/app/logger.hpp"
#include "velkor/app/new_features.hpp"
#include "velkor/app/run_goal_file.hpp"
#include "velkor/app/tips.hpp"
#include "velkor/app/update_check.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/codebase/index_readme.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::velkor {
namespace tui = platform::tui;
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
using enums::InputMode;

const char* const Velkor::CSS = R"(
Screen {
  layout: vertical;
  background: #2f2f2f;
}
#output-area {
  width: 100%;
  color: #ffffff;
  padding: 1;
  overflow-x: hidden;
}
#input-container {
  width: 100%;
  background: #3f3f3f;
  padding: 1;
  height: auto;
  max-height: 12;
  overflow-y: auto;
}
TextArea {
  width: 100%;
  background: #2f2f2f;
  color: #ffffff;
  min-height: 1;
  max-height: 10;
  height: auto;
  border: none;
}
)";

namespace {

std::optional<std::string> text_field(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map[key].is_string()) return std::nullopt;
  return map[key].get<std::string>();
}

std::string or_none(const std::optional<std::string>& v) {
  return v ? *v : text::PY_NONE;
}

// The removal of earlier runs' checkpoints; what it had to keep is shown once it is done.
Async<void> clean_up_checkpoints(env::App& app) {
  const auto kept = co_await runtime::to_thread(
      [root = app.project_root] { return checkpoints::cleanup_checkpoints_on_startup(root); });
  if (!kept.empty()) app.print(checkpoints::kept_files_text(kept), "yellow");
}

std::mt19937& random_engine() {
  static std::mt19937 engine{std::random_device{}()};
  return engine;
}

// Cancels the prompt that waits for the user's text, goal or choice; whether one waited.
bool cancel_waiting_prompt(InputMode mode,
                           std::optional<runtime::Future<std::string>>& input_future) {
  const bool prompting = mode == InputMode::WAITING_FOR_GOAL ||
                         mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::PICKER;
  if (!prompting || !input_future || input_future->done()) return false;
  input_future->cancel();
  return true;
}

// Cancels a running task and waits for it to end; whether one ran. Its own failure is logged.
Async<bool> cancel_and_join(const std::optional<runtime::Task<void>>& slot, const char* name) {
  if (!slot || slot->done()) co_return false;
  runtime::Task<void> task = *slot;
  task.cancel();
  try {
    co_await task.join();
  } catch (const runtime::Cancelled&) {
    // The task ended by its cancellation, as asked.
  } catch (const std::exception& e) {
    logging::exception("Exception while awaiting cancelled {} in abort_process: {}", name,
                       e.what());
  }
  co_return true;
}

// The refresh token the settings keep for an automatic login; none when there is none or the
// user turned automatic login off.
std::optional<std::string> stored_login_token(Json& app_config) {
  if (!app_config.contains("login")) return std::nullopt;
  const Json& login = app_config["login"];
  if (!login.is_object()) throw runtime::ValueError("the login section is not a mapping");
  if (login.contains("auto") && !platform::misc::truthy(login["auto"])) return std::nullopt;
  if (!login.contains("token")) return std::nullopt;
  if (!login["token"].is_string()) throw runtime::ValueError("the stored token is not text");
  return login["token"].get<std::string>();
}

}  // namespace

Velkor::Velkor(Json cli_options_in, Options options)
    : tui::App(CSS), env::App(), options_(std::move(options)) {
  logger::setup_logging(env::LOGGING_LEVEL);
  cli_options = cli_options_in.is_object() ? Json(cli_options_in) : Json::object();
  std::optional<Json> loaded = load_app_config();
  app_config = loaded ? *loaded : Json(nullptr);
  set_default_app_config();
  // A broken store must not stop the program: start without summaries; the next job rebuilds.
  try {
    codebase_summaries = std::make_shared<env::SummariesMap>(utils::load_codebase_summaries());
  } catch (const std::exception& e) {
    logging::warning("Could not load the summaries database {}: {}. Starting with no summaries.",
                     utils::summaries_db_path(), e.what());
    codebase_summaries = std::make_shared<env::SummariesMap>();
  }
  if (!options_.schedule_checkpoint_cleanup) {
    options_.schedule_checkpoint_cleanup = [this] {
      utils::background_task(clean_up_checkpoints(*this), "checkpoint cleanup");
    };
  }
}

Velkor::~Velkor() = default;

platform::misc::PackageHost& Velkor::host() {
  if (!options_.package_host) options_.package_host = platform::misc::make_real_package_host();
  return *options_.package_host;
}

std::optional<Json> Velkor::load_app_config() {
  try {
    return utils::read_app_config();
  } catch (const utils::SettingsFileError& e) {
    // Never replaced during this run: the user's token and choices stay in the file.
    settings_unreadable_ = true;
    utils::block_app_config_writes(true);
    // Said once, with why: without it the first signed-in command would only say that nobody is
    // logged in.
    const std::string why = e.parse_failure()
                                ? "Invalid YAML format (" + std::string(e.what()) + ")"
                                : std::string(e.what());
    print("\nError loading " + std::string(env::APP_CONFIG_FILE) + ": " + why +
              ". The file is left unchanged; this run goes on without its settings and its stored "
              "login, with auto-charge off.",
          "red");
    return std::nullopt;
  }
}

void Velkor::set_default_app_config() {
  Json defaults = {{"login", {{"auto", true}}},
                   {"balance",
                    {{"auto_charge", true},
                     {"charge_amount", env::DEFAULT_CHARGE_AMOUNT},
                     {"trigger_balance", env::DEFAULT_TRIGGER_BALANCE}}}};
  if (settings_unreadable_) defaults["balance"]["auto_charge"] = false;
  app_config = utils::apply_defaults(app_config, defaults);
  try {
    utils::write_app_config(app_config);
  } catch (const std::exception&) {
    // A read-only home or a blocked file: the settings stay in memory for this run.
  }
}

void Velkor::save_login_details(const std::optional<std::string>& refresh_token) {
  runtime::assert_on_loop_thread();
  try {
    if (!app_config.contains("login") || !app_config["login"].is_object())
      app_config["login"] = Json::object();
    app_config["login"]["token"] = refresh_token ? Json(*refresh_token) : Json(nullptr);
    if (!app_config["login"].contains("auto")) app_config["login"]["auto"] = true;
    utils::write_app_config(app_config);
  } catch (const std::exception& e) {
    // The login then lasts for this run only. The text names the file, never the token; the
    // replace keeps that so whatever the error says.
    std::string why = runtime::error_text(e);
    if (refresh_token && !refresh_token->empty()) why = text::replace(why, *refresh_token, "***");
    logging::warning("Could not save the login details: {}. The login lasts for this run only.",
                     why);
  }
}

// ---- screen ----

void Velkor::compose(tui::Compose& c) {
  output_ = &c.add<tui::Log>("output-area");
  output_->set_auto_scroll(true);
  output_->set_unseen_marker(tui::StyledText(std::string(UNSEEN_OUTPUT), "reverse"));
  c.open<tui::Container>("input-container");
  input = &c.add<command_input::CommandInput>("input", static_cast<env::App&>(*this));
  input->set_tab_behaviour(tui::TabBehaviour::INDENT);
  input->focus();
  c.close();
  for (auto& entry : queued_) {
    entry(*output_);
    transcribe(*output_);
  }
  queued_.clear();
}

void Velkor::show(std::function<void(tui::Log&)> entry) {
  if (!output_) {
    queued_.push_back(std::move(entry));
    return;
  }
  auto& log = query_one<tui::Log>("#output-area");
  entry(log);
  transcribe(log);
}

void Velkor::transcribe(const tui::Log& log) {
  if (!transcript_) return;
  for (auto& line : log.last_entry_lines(TRANSCRIPT_WIDTH))
    transcript_->write_line(std::move(line));
}

void Velkor::print(std::string_view message, std::string_view style) {
  runtime::assert_on_loop_thread();
  if (text::lower(style) == "markdown") {
    show([m = std::string(message)](tui::Log& log) { log.write_markdown(m); });
    return;
  }
  show([styled = tui::StyledText(message, style)](tui::Log& log) { log.write(styled); });
}

void Velkor::print(const tui::StyledText& styled) {
  runtime::assert_on_loop_thread();
  show([styled](tui::Log& log) { log.write(styled); });
}

// ---- busy state ----

void Velkor::disable_input(std::string_view custom_message) {
  runtime::assert_on_loop_thread();
  spinner_message = std::string(custom_message);
  spinner_activity.reset();
  std::vector<std::string> tips =
      options_.tips ? *options_.tips
                    : std::vector<std::string>(tips::TIPS.begin(), tips::TIPS.end());
  if (!tips.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, tips.size() - 1);
    current_tip = tips[pick(random_engine())];
  } else {
    current_tip.reset();
  }
  input->set_disabled(true);
  input->set_opacity(0.5);
  input->set_background("#404040");
  start_spinner();
}

void Velkor::start_spinner() {
  runtime::assert_on_loop_thread();
  if (!spinner_task || spinner_task->done())
    spinner_task = utils::background_task(run_spinner(spinner_generation), "spinner");
}

Async<void> Velkor::run_spinner(std::uint64_t generation) {
  std::size_t idx = 0;
  bool cancelled = false;
  std::string drawn;
  try {
    while (generation == spinner_generation) {
      std::string line =
          spinner_message + "... " + std::string(spinner_chars[idx % spinner_chars.size()]);
      if (spinner_activity) line += " (" + *spinner_activity + ")";
      drawn = current_tip && !current_tip->empty() ? line + "\n\nTIP: " + *current_tip : line;
      input->set_text(drawn);
      ++idx;
      co_await runtime::sleep(0.1);
    }
  } catch (const runtime::Cancelled&) {
    cancelled = true;
  }
  if (cancelled || generation != spinner_generation) {
    // Only the spinner's own frame is cleared: text handed back to the box since stays.
    if (input->text() == drawn) input->set_text("");
    throw runtime::Cancelled{};
  }
}

void Velkor::stop_spinner() {
  runtime::assert_on_loop_thread();
  ++spinner_generation;
  if (!spinner_task) return;
  spinner_task->cancel();
  spinner_task.reset();
}

void Velkor::enable_input() {
  runtime::assert_on_loop_thread();
  stop_spinner();
  current_tip.reset();
  spinner_activity.reset();
  input->set_text("");
  input->set_disabled(false);
  input->set_opacity(1.0);
  input->set_background("#2f2f2f");
  input->focus();
}

void Velkor::clear_input() {
  runtime::assert_on_loop_thread();
  input->set_text("");
  input->focus();
}

void Velkor::set_input_text(std::string_view text) {
  runtime::assert_on_loop_thread();
  input->set_text(text);
  const auto& lines = input->lines();
  input->set_cursor({lines.size() - 1, lines.back().size()});
}

void Velkor::follow_output() {
  runtime::assert_on_loop_thread();
  if (output_) output_->scroll_to_end();
}

void Velkor::show_activity(std::optional<std::string> activity) {
  runtime::assert_on_loop_thread();
  spinner_activity = std::move(activity);
}

// ---- prompts ----

void Velkor::refuse_prompt(std::optional<std::string> unanswerable_reason) {
  unanswerable_prompt = std::move(unanswerable_reason).value_or(std::string(NEEDS_AN_ANSWER));
  // Passes every stage's guard, as Ctrl+R would, to the goal pipeline.
  throw runtime::Cancelled{};
}

void Velkor::expect_an_answer(std::optional<std::string> unanswerable_reason) {
  if (transcript_) refuse_prompt(std::move(unanswerable_reason));
}

Async<std::string> Velkor::wait_for_input() {
  runtime::assert_on_loop_thread();
  if (transcript_) refuse_prompt();
  // A replaced future is neither resolved nor cancelled.
  input_future.emplace();
  runtime::Future<std::string> future = *input_future;
  co_return co_await future.wait();
}

Async<std::string> Velkor::get_choice(std::vector<std::string> keys,
                                      std::optional<std::string> unanswerable_reason) {
  runtime::assert_on_loop_thread();
  if (transcript_) refuse_prompt(std::move(unanswerable_reason));
  picker_keys.clear();
  for (const auto& k : keys) picker_keys.push_back(text::lower(k));
  if (picker_keys.empty()) picker_keys = {"y", "n"};
  enter_picker();
  enable_input();
  co_return co_await wait_for_input();
}

// ---- keys ----

Async<void> Velkor::on_key(tui::KeyEvent& event) {
  if (event.key == "ctrl+r") {
    co_await abort_process();
    event.stop();
    event.prevent_default();
    co_return;
  }
  if (event.key == "ctrl+c") {
    // Ctrl+C is never an abort: it leaves the program like Ctrl+Q.
    request_quit();
    co_return;
  }
  // A page key reaches here only when the input box left it (or is busy and takes no keys).
  if (const auto scroll = command_input::output_scroll_of(event.key, false); scroll && output_) {
    if (*scroll == command_input::OutputScroll::TO_END) {
      output_->scroll_to_end();
    } else {
      output_->scroll_pages(*scroll == command_input::OutputScroll::PAGE_UP ? -1 : 1);
    }
    event.stop();
    co_return;
  }
  if (input && input->take_paste_request()) co_await input->paste_clipboard();
}

void Velkor::action_quit() {
  request_quit();
}

Async<void> Velkor::abort_process() {
  runtime::assert_on_loop_thread();
  print("\nvelkor has been reset, enter a command to continue.", "yellow");
  if (input_mode == InputMode::CHAT) {
    // Waiting for a message, the chat ends; during a reply, the reply's model call is cancelled
    // and the chat waits for the next message.
    if (input_future && !input_future->done()) {
      input_future->cancel();
    } else if (chat_reply_task && !chat_reply_task->done()) {
      chat_reply_task->cancel();
    }
    co_return;
  }
  bool aborted = cancel_waiting_prompt(input_mode, input_future);
  if (close_sign_in()) aborted = true;
  if (co_await cancel_and_join(current_goal_task, "current_goal_task")) aborted = true;
  if (co_await cancel_and_join(current_init_task, "current_init_task")) aborted = true;
  if (aborted) {
    back_to_command_mode();
    co_return;
  }
  print("\nNo specific goal action was cancelled (it might have already completed or not started).",
        "yellow");
  if (input_mode != InputMode::COMMAND || input->disabled()) {
    back_to_command_mode();
  }
}

// ---- start-up ----

Async<void> Velkor::on_mount() {
  logging::info("Velkor application mounted.");
  analytics::track_startup();
  try {
    options_.schedule_checkpoint_cleanup();
  } catch (const std::exception& e) {
    logging::exception("Failed to schedule checkpoint cleanup task: {}", e.what());
  }
  try {
    project_config = utils::load_project_config();
  } catch (const std::exception& e) {
    // A broken configuration must not leave a dead screen: say so and go on without it.
    print(std::string("\nError loading .velkor/config.json: ") + e.what() +
              "; the default settings are used instead.",
          "red");
    project_config = Json::object();
  }
  utils::background_task(update_check::update_check(*this), "update check");
  utils::background_task(download_remote_readme(), "README download");

  std::string version_text = "(Preview Release)";
  try {
    if (auto v = host().installed_version("velkor")) {
      version_text = "(Preview release: v" + *v + ")";
    } else {
      logging::warning(
          "Could not determine current velkor version for display. Using default message.");
    }
  } catch (const std::exception& e) {
    logging::warning(
        "An unexpected error occurred while fetching velkor version for display: {}. Using default "
        "message.",
        e.what());
  }
  print("Welcome to velkor!", "on blue");
  print(version_text, "default");
  print(tui::StyledText("\nWorking directory: ", "default").append(project_root.string(), "green"));
  print("\nMake sure the working directory above is the project root.", "yellow");
  if (env::holds_home_folder(project_root)) print(std::string(HOME_FOLDER_WARNING), "yellow");
  std::vector<std::string> features =
      options_.new_features ? *options_.new_features
                            : std::vector<std::string>(new_features::NEW_FEATURES.begin(),
                                                       new_features::NEW_FEATURES.end());
  if (!features.empty()) {
    print("\nNew Features:", "bold");
    for (const auto& f : features) print("  \u2022 " + f, "default");
  }
  bool initialised = options_.initialised ? *options_.initialised : utils::isInitialised();
  if (!initialised) {
    print("\nSteps to start velkoring!\U0001F918\n", "bold");
    print(tui::StyledText("  1. Add funds to your account using ", "default")
              .append("/add-funds <amount>", "green"));
    print(tui::StyledText("  2. Initialise velkor using ", "default").append("/init", "green"));
    print(std::string_view("     (This will take some time but only needs to be done once.)"));
    print(tui::StyledText("\nOnce ready, tell velkor your goal using ", "default")
              .append("/goal", "green"));
    print(tui::StyledText("\nChat with velkor about your codebase using ", "default")
              .append("/chat", "green"));
  }
  print(tui::StyledText("\nEnter ", "default")
            .append("/help", "green")
            .append(" for instructions.", "default"));
  auto_login_task = utils::background_task(attempt_auto_login(), "auto login");
  utils::background_task(
      [](env::App& app) -> Async<void> { co_await index_readme::index_readme(app); }(*this),
      "README index");
  if (cli_options.contains("goal") && platform::misc::truthy(cli_options["goal"])) {
    utils::background_task(
        [](Velkor& self) -> Async<void> {
          co_await run_goal_file::run_goal_file(self);
          // Without a terminal nobody can go on after the run: a run that asked for no exit
          // (its goal was stopped) must not leave the program waiting for ever.
          if (self.transcript_ && !self.exit_status_) self.request_exit(1);
        }(*this),
        "goal file");
  }
  co_return;
}

Async<void> Velkor::download_remote_readme() {
  std::string error;
  try {
    platform::net::Request request;
    request.url = env::README_URL();
    request.timeout = 5.0;
    auto response = co_await platform::net::request(std::move(request));
    readme = response.text();
    logging::info("Successfully downloaded remote README.md.");
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  readme = "";
  logging::warning("Failed to download remote README.md: {}", error);
}

// ---- login session ----

Async<void> Velkor::attempt_auto_login() {
  try {
    const std::optional<std::string> token = stored_login_token(app_config);
    if (!token) co_return;
    Json reply = co_await firebase::refresh_id_token(*token);
    if (reply.is_null() || (reply.is_object() && reply.empty())) {
      analytics::track_login_failure("Unable to refresh token");
      co_return;
    }
    // The address comes from a second call; until it answers, the one held stays.
    sign_in({.id_token = text_field(reply, "id_token"),
             .refresh_token = text_field(reply, "refresh_token"),
             .user_id = text_field(reply, "user_id"),
             .email = user_email});
    Json user = co_await firebase::get_auth_user_data(firebase_id_token.value_or(""));
    set_user_email(text_field(user, "email"));
    utils::background_task(trigger_email_sync(), "email sync");
    print("\nYou've been successfully logged in as " + or_none(user_email) + ".", "green");
    analytics::track_login_success(user_id);
  } catch (const std::exception& e) {
    logging::log_exception(logging::Level::DEBUG, std::current_exception(),
                           "Auto-login attempt failed: {}", e.what());
  }
}

Async<void> Velkor::trigger_email_sync() {
  if (!firebase_id_token || firebase_id_token->empty()) {
    logging::warning("trigger_email_sync: No ID token available, skipping email sync.");
    co_return;
  }
  logging::info("trigger_email_sync: Triggering email sync for user_id={}", or_none(user_id));
  try {
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    co_await firebase::trigger_function(std::string(enums::FirebaseFunction::SYNC_EMAILS.value()),
                                        Json::object(), options);
    logging::info("trigger_email_sync: Successfully triggered email sync for user_id={}",
                  or_none(user_id));
  } catch (const runtime::HttpStatusError& e) {
    logging::exception(
        "trigger_email_sync: HTTP error triggering email sync for user_id={}: {} - {}",
        or_none(user_id), e.status(), e.text());
  } catch (const std::exception& e) {
    logging::exception(
        "trigger_email_sync: Unexpected error triggering email sync for user_id={}: {}",
        or_none(user_id), e.what());
  }
}

// ---- the end of the run ----

namespace {
// One write(2) for the line and its newline, so that another writer's output cannot split it.
// A failure is ignored: standard error is where it would be reported.
void write_line_to_stderr(std::string line) {
  line += '\n';
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void stop_loop_shortly() {
  // Work that outlived the quit does not hold the process: the loop stops shortly.
  runtime::spawn(
      []() -> Async<void> {
        co_await runtime::sleep(0.05);
        runtime::loop().stop();
      }(),
      "stop loop");
}

// The signals that end a run without a terminal, as the terminal driver handles them there.
class EndingSignals {
 public:
  explicit EndingSignals(Velkor& app)
      : set_(std::make_shared<boost::asio::signal_set>(runtime::loop())) {
    set_->add(SIGINT);
    set_->add(SIGTERM);
    set_->add(SIGHUP);
    watch(set_, &app, live_);
  }
  ~EndingSignals() {
    *live_ = false;
    boost::system::error_code ec;
    set_->cancel(ec);
    // The signals get their earlier handling back at once, not when the loop next runs.
    set_->clear(ec);
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  static void watch(std::shared_ptr<boost::asio::signal_set> set, Velkor* app,
                    std::shared_ptr<bool> live) {
    set->async_wait([set, app, live](const boost::system::error_code& ec, int sig) {
      if (ec || !*live) return;
      // Ctrl+C in the shell that started the run is the user's quit; the others end it with
      // the terminal driver's statuses.
      if (sig == SIGINT)
        app->request_quit();
      else
        app->request_exit(128 + sig);
      watch(set, app, live);
    });
  }

  std::shared_ptr<boost::asio::signal_set> set_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

}  // namespace

void Velkor::write_stderr_line(std::string text) {
  runtime::assert_on_loop_thread();
  // A line written now would land on the screen the interface draws; held lines keep their order
  // before later ones.
  if ((on_terminal_ && ::isatty(STDERR_FILENO) == 1) || !exit_lines_.empty()) {
    exit_lines_.push_back(std::move(text));
    return;
  }
  write_line_to_stderr(std::move(text));
}

void Velkor::request_exit(int status, std::vector<std::string> stderr_lines) {
  runtime::assert_on_loop_thread();
  if (exit_status_) return;
  exit_status_ = status;
  for (auto& line : stderr_lines) exit_lines_.push_back(std::move(line));
  if (input_future && !input_future->done()) input_future->cancel();
  close_sign_in();
  for (auto* slot : {&current_goal_task, &current_init_task, &auto_login_task})
    if (*slot && !(*slot)->done()) (*slot)->cancel();
  utils::cancel_background_tasks();
  exit_task_ = runtime::spawn(finish_exit(status), "exit");
}

Async<void> Velkor::finish_exit(int status) {
  // The cancelled tasks get about a second of loop turns for their clean-up, no more.
  for (int i = 0; i < 50 && utils::background_tasks_running(); ++i) co_await runtime::sleep(0.02);
  // No command a model or the user started outlives the program.
  platform::process::kill_all_running();
  tui::App::exit(status);
}

int Velkor::run_without_terminal() {
  // A reader of standard output that went away makes the transcript stop, not the program.
  platform::process::ignore_sigpipe();
  transcript_ = std::make_unique<detail::LineWriter>(STDOUT_FILENO);
  int code = 1;
  try {
    code = runtime::run_until_complete([](Velkor* self) -> Async<int> {
      // The pane's padding on either side: its entries lay out at the transcript's width.
      tui::testing::Headless screen(*self, TRANSCRIPT_WIDTH + 2, 24);
      screen.set_keep_written(false);
      int c = 0;
      {
        EndingSignals signals(*self);
        c = co_await self->tui::App::run_with(screen);
      }
      stop_loop_shortly();
      co_return c;
    }(this));
  } catch (...) {
    transcript_->close();
    throw;
  }
  // Everything the pane showed is out before the status lines.
  transcript_->close();
  return end_of_run(code);
}

int Velkor::end_of_run(int code) {
  for (auto& line : std::exchange(exit_lines_, {})) write_line_to_stderr(std::move(line));
  return exit_status_ ? *exit_status_ : code;
}

int Velkor::run_app() {
  int code = runtime::run_until_complete([](Velkor* self) -> Async<int> {
    self->on_terminal_ = true;
    int c = 0;
    try {
      c = co_await self->tui::App::run();
    } catch (...) {
      self->on_terminal_ = false;
      throw;
    }
    // The terminal is restored: lines written from here on go out at once.
    self->on_terminal_ = false;
    stop_loop_shortly();
    co_return c;
  }(this));
  return end_of_run(code);
}

}  // namespace velkor::velkor
