#pragma once
// The program's settings: its fixed constants and paths, and the deployment settings (compiled
// defaults of the settings contract that a deployment overrides with VELKOR_<NAME>).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// The most rounds of clarifying questions in one goal; 0 or less asks none.
inline constexpr int MAX_CLARIFICATION_ROUNDS = 2;
// Bytes kept per stream of a shell run; the rest is read and dropped.
inline constexpr std::size_t SHELL_OUTPUT_CAPTURE_LIMIT = 16 * 1024 * 1024;

// ---- backend settings ----
// Compiled defaults (the settings contract's table, CMake cache variables VELKOR_DEFAULT_<NAME>)
// that a deployment overrides with VELKOR_<NAME>; each is read once, at first use
// (settings.cpp). The key settings default to placeholders that fail cleanly until configured.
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
// velkor's settings folder, relative to the home directory: the settings file and the command
// approvals live in it.
inline constexpr std::string_view APP_CONFIG_DIR = ".config/velkor";
// The settings file, relative to the home directory; it holds the refresh token.
inline constexpr std::string_view APP_CONFIG_FILE = ".config/velkor/settings.yaml";
static_assert(APP_CONFIG_FILE.starts_with(APP_CONFIG_DIR) &&
              APP_CONFIG_FILE[APP_CONFIG_DIR.size()] == '/');
// velkor's cache folder, relative to the home directory (the private sign-in folder without a
// runtime folder).
inline constexpr std::string_view APP_CACHE_DIR = ".cache/velkor";
// The codebase summaries database, relative to the project root.
inline constexpr std::string_view CODEBASE_SUMMARIES_DB = ".velkor/codebase_summaries.db";
// The product web site (its README at <site>/README.md) and the package index, no trailing "/";
// compiled defaults overridden by VELKOR_SITE_URL and VELKOR_PACKAGE_INDEX_URL.
// Read at each call, so a test can point them at its emulator.
std::string SITE_URL();
std::string PACKAGE_INDEX_URL();
// The product README: SITE_URL() + "/README.md" (the start-up download and the command reference).
std::string README_URL();
// Seconds a project command (a shell run whose caller gives no time-out) may take: the compiled
// default (CMake cache variable VELKOR_DEFAULT_PROJECT_COMMAND_TIMEOUT, 1800) or the environment
// variable of that name. Read once, at first use. A value that is not a finite number greater than
// 0 raises ValueError at every call, and only here: it never becomes the default in silence.
double PROJECT_COMMAND_TIMEOUT();
namespace detail {
// Reads the backend settings, the project command time-out and the counted-file limit from the
// environment again (tests only).
void reload_backend_settings();
}  // namespace detail

// The largest file, in bytes, that the codebase scan reads and counts; larger ones get 0 tokens
// and are never summarised: the compiled default (CMake cache variable
// VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES, 8 MiB) or VELKOR_MAX_COUNTED_FILE_BYTES. Read once, at
// first use. A value that is not a whole number greater than 0 raises ValueError at every call.
std::uint64_t MAX_COUNTED_FILE_BYTES();

}  // namespace velkor::env
