#pragma once
// The deployment settings: every setting's name and compiled default is spelled here once, and
// read here alone. Compiled defaults are CMake cache variables VELKOR_DEFAULT_<setting>
// (src/velkor/core/CMakeLists.txt); the environment variable VELKOR_<setting> overrides each,
// except the compiled-only ones. The settings modules (env, firebase_config) and the backend
// emulator share these names.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::settings_contract {

// `host:port` of the Authentication emulator: identity and token calls go to
// http://host:port/identitytoolkit.googleapis.com/... and
// http://host:port/securetoken.googleapis.com/...
inline constexpr std::string_view FIREBASE_AUTH_EMULATOR_HOST = "FIREBASE_AUTH_EMULATOR_HOST";
// `host:port` of the document store:
// http://host:port/v1/projects/<id>/databases/(default)/documents
inline constexpr std::string_view FIRESTORE_EMULATOR_HOST = "FIRESTORE_EMULATOR_HOST";
// The base of backend function addresses, without trailing "/".
inline constexpr std::string_view VELKOR_FUNCTIONS_BASE_URL = "VELKOR_FUNCTIONS_BASE_URL";
// The product web site (README at <site>/README.md), without trailing "/".
inline constexpr std::string_view VELKOR_SITE_URL = "VELKOR_SITE_URL";
// The package index base, without trailing "/".
inline constexpr std::string_view VELKOR_PACKAGE_INDEX_URL = "VELKOR_PACKAGE_INDEX_URL";
// "VELKOR_" + a setting's name overrides that deployment setting.
inline constexpr std::string_view SETTING_PREFIX = "VELKOR_";

// The deployment settings both ends read, by name.
inline constexpr std::string_view AUTH_HEADER_NAME = "AUTH_HEADER_NAME";
inline constexpr std::string_view ENCRYPTED_AUTH_KEY = "ENCRYPTED_AUTH_KEY";
inline constexpr std::string_view ENCRYPTION_HEADER_NAME = "ENCRYPTION_HEADER_NAME";
inline constexpr std::string_view API_VERSION = "API_VERSION";
inline constexpr std::string_view SEALED_BOX_SERVER_PUBLIC_KEY_B64 =
    "SEALED_BOX_SERVER_PUBLIC_KEY_B64";
inline constexpr std::string_view FIREBASE_API_KEY = "FIREBASE_API_KEY";
inline constexpr std::string_view FIREBASE_PROJECT_ID = "FIREBASE_PROJECT_ID";
inline constexpr std::string_view FIREBASE_REGION = "FIREBASE_REGION";
// Defaults of the addresses above when no variable is set.
inline constexpr std::string_view SITE_URL = "SITE_URL";
inline constexpr std::string_view PACKAGE_INDEX_URL = "PACKAGE_INDEX_URL";
inline constexpr std::string_view FUNCTIONS_DOMAIN = "FUNCTIONS_DOMAIN";
// Settings of env that the emulator leaves alone.
inline constexpr std::string_view LOCAL_PORT = "LOCAL_PORT";
inline constexpr std::string_view GA_MEASUREMENT_ID = "GA_MEASUREMENT_ID";
inline constexpr std::string_view PROJECT_COMMAND_TIMEOUT = "PROJECT_COMMAND_TIMEOUT";
inline constexpr std::string_view MAX_COUNTED_FILE_BYTES = "MAX_COUNTED_FILE_BYTES";
// Compiled only: read with compiled_default, never from the environment.
inline constexpr std::string_view LOGIN_TIMEOUT_SECONDS = "LOGIN_TIMEOUT_SECONDS";
inline constexpr std::string_view MIN_BALANCE = "MIN_BALANCE";
inline constexpr std::string_view MIN_CHARGE = "MIN_CHARGE";
inline constexpr std::string_view MIN_CHARGE_TIME = "MIN_CHARGE_TIME";

// The names of the settings above, in this order.
const std::vector<std::string_view>& setting_names();
// The compiled default of a setting; KeyError for an unknown name.
std::string_view compiled_default(std::string_view setting);
// The environment variable's value when it is set and not empty.
std::optional<std::string> from_environment(std::string_view variable);
// VELKOR_<setting> when set and not empty, else the compiled default.
std::string setting(std::string_view name);

// Settings read from the environment at first use and again on reload() (tests). Every object
// read stays alive until exit, so a reference handed out never dangles after a reload.
template <typename S>
class Snapshot {
 public:
  using Reader = std::unique_ptr<S> (*)();
  explicit Snapshot(Reader read) : read_(read) {}
  const S& get() {
    if (S* s = current_.load(std::memory_order_acquire)) return *s;
    std::lock_guard lock(first_mutex_);
    S* s = current_.load(std::memory_order_acquire);
    if (s == nullptr) {
      s = keep(read_());
      current_.store(s, std::memory_order_release);
    }
    return *s;
  }
  void reload() { current_.store(keep(read_()), std::memory_order_release); }

 private:
  S* keep(std::unique_ptr<S> s) {
    std::lock_guard lock(kept_mutex_);
    kept_.push_back(std::move(s));
    return kept_.back().get();
  }
  Reader read_;
  std::atomic<S*> current_{nullptr};
  std::mutex first_mutex_, kept_mutex_;
  std::vector<std::unique_ptr<S>> kept_;
};

}  // namespace velkor::settings_contract
