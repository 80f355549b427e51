#pragma once
// Settings of the program and the registry of the running application.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/logging.hpp"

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
// Bytes kept per stream of a shell run; the rest is read and dropped.
inline constexpr std::size_t SHELL_OUTPUT_CAPTURE_LIMIT = 16 * 1024 * 1024;
// Seconds a shell run may take when its caller gives no time-out.
inline constexpr double SHELL_COMMAND_TIMEOUT = 1800.0;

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
// Standard Base64 of the backend's X25519 public key; the default (32 zero bytes) cannot be sealed to.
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
namespace detail {
// Reads the backend settings from the environment again (tests only).
void reload_backend_settings();
}  // namespace detail

// The goal record of one goal. The goal pipeline builds a new one per goal; worker threads (the
// file tools, checkpoint creation) reach it, so the fields they write have a lock of their own.
class GoalRecord {
 public:
  // The current checkpoint; nullopt when there is none.
  std::optional<std::string> checkpoint_id() const {
    std::lock_guard lock(checkpoint_mutex_);
    return checkpoint_id_;
  }
  void set_checkpoint_id(std::string id) {
    std::lock_guard lock(checkpoint_mutex_);
    checkpoint_id_ = std::move(id);
  }

  // #verbose: extra progress lines. Set when the record is built, only read afterwards.
  bool verbose = false;

 private:
  mutable std::mutex checkpoint_mutex_;
  std::optional<std::string> checkpoint_id_;
};

// What every module sees of the running application. The application implements it and
// registers itself; modules reach it through get_app().
class App {
 public:
  // The project root is the working directory at start.
  App() : project_root(std::filesystem::absolute(std::filesystem::current_path())) {}
  explicit App(std::filesystem::path root) : project_root(std::move(root)) {}
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Writes one entry at the end of the output pane; style "markdown" (any case) renders Markdown.
  virtual void print(std::string_view text, std::string_view style = "default") = 0;

  // ---- sign-in state (loop thread only); nullopt is "none" ----
  std::optional<std::string> firebase_id_token;
  std::optional<std::string> firebase_refresh_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  // Both the ID token and the user id are set.
  bool is_logged_in() const { return firebase_id_token.has_value() && user_id.has_value(); }
  // The settings file's map; the balance gate reads its "balance" section.
  nlohmann::ordered_json app_config = nlohmann::ordered_json::object();
  // The last successful automatic payment of this run (UTC); never saved.
  std::optional<std::chrono::system_clock::time_point> last_auto_charge_time;

  // Set once at construction, so any thread may read it.
  const std::filesystem::path project_root;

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

// Registers the application (nullptr unregisters). Safe from any thread.
void register_app(App* app) noexcept;
// The registered application; RuntimeError "No application is registered" when there is none.
App& get_app();

}  // namespace velkor::env
