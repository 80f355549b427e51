// The deployment settings of env, read through the settings contract (its one table of names and
// compiled defaults): the texts and the port are overridden by VELKOR_<NAME> when set, the amounts
// and the sign-in time-out are compiled only. The project command time-out and the counted-file
// limit are read apart, so that a bad value fails only the runs that use them.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/core/settings_contract.hpp"

namespace velkor::env {

namespace contract = settings_contract;

namespace {
// The compiled default of a number setting; CMake checked its form at configure time.
double compiled_number(std::string_view name) {
  return platform::text::parse_float(std::string(contract::compiled_default(name)));
}
}  // namespace

const int LOGIN_TIMEOUT_SECONDS =
    static_cast<int>(compiled_number(contract::LOGIN_TIMEOUT_SECONDS));
const double MIN_BALANCE = compiled_number(contract::MIN_BALANCE);
const double MIN_CHARGE = compiled_number(contract::MIN_CHARGE);
const double MIN_CHARGE_TIME = compiled_number(contract::MIN_CHARGE_TIME);

namespace {

struct Settings {
  std::string auth_header_name;
  std::string encrypted_auth_key;
  std::string encryption_header_name;
  std::string api_version;
  std::string public_key_b64;
  int local_port = 0;
  std::string ga_measurement_id;
};

std::unique_ptr<Settings> read_settings() {
  auto s = std::make_unique<Settings>();
  s->auth_header_name = contract::setting(contract::AUTH_HEADER_NAME);
  s->encrypted_auth_key = contract::setting(contract::ENCRYPTED_AUTH_KEY);
  s->encryption_header_name = contract::setting(contract::ENCRYPTION_HEADER_NAME);
  s->api_version = contract::setting(contract::API_VERSION);
  s->public_key_b64 = contract::setting(contract::SEALED_BOX_SERVER_PUBLIC_KEY_B64);
  s->ga_measurement_id = contract::setting(contract::GA_MEASUREMENT_ID);
  std::int64_t port = 0;
  try {
    port = platform::text::parse_int(contract::setting(contract::LOCAL_PORT));
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 1 || port > 65535) {
    throw platform::runtime::ValueError("VELKOR_LOCAL_PORT must be a port number (1-65535)");
  }
  s->local_port = static_cast<int>(port);
  return s;
}

settings_contract::Snapshot<Settings>& snapshot() {
  static settings_contract::Snapshot<Settings> current(read_settings);
  return current;
}

const Settings& settings() {
  return snapshot().get();
}

// A setting read apart from the backend settings, and never failing while read, so that a bad
// value fails only the runs that use it: the value, or the text that is no valid one.
template <class T>
struct CheckedSetting {
  T value;
  std::optional<std::string> bad_value;
};

// `parse` gives the value of the variable's text, or nullopt when the text is no valid value.
// `parse` gives the value of a text (the variable's or the compiled default), or nullopt when the
// text is no valid value; the compiled default was checked at configure time.
template <class T, class Parse>
std::unique_ptr<CheckedSetting<T>> read_checked(std::string_view name, Parse parse) {
  const auto fallback = parse(std::string(contract::compiled_default(name)));
  auto out = std::make_unique<CheckedSetting<T>>(CheckedSetting<T>{fallback.value(), std::nullopt});
  const auto text =
      contract::from_environment(std::string(contract::SETTING_PREFIX) + std::string(name));
  if (!text) return out;
  std::optional<T> value;
  try {
    value = parse(*text);
  } catch (const std::exception&) {
    value.reset();
  }
  if (value)
    out->value = *value;
  else
    out->bad_value = *text;
  return out;
}

std::unique_ptr<CheckedSetting<double>> read_command_timeout() {
  return read_checked<double>(contract::PROJECT_COMMAND_TIMEOUT,
                              [](const std::string& text) -> std::optional<double> {
                                const double seconds = platform::text::parse_float(text);
                                if (std::isfinite(seconds) && seconds > 0) return seconds;
                                return std::nullopt;
                              });
}

settings_contract::Snapshot<CheckedSetting<double>>& command_timeout() {
  static settings_contract::Snapshot<CheckedSetting<double>> current(read_command_timeout);
  return current;
}

std::unique_ptr<CheckedSetting<std::uint64_t>> read_counted_file_limit() {
  return read_checked<std::uint64_t>(contract::MAX_COUNTED_FILE_BYTES,
                                     [](const std::string& text) -> std::optional<std::uint64_t> {
                                       const std::int64_t bytes = platform::text::parse_int(text);
                                       if (bytes > 0) return static_cast<std::uint64_t>(bytes);
                                       return std::nullopt;
                                     });
}

settings_contract::Snapshot<CheckedSetting<std::uint64_t>>& counted_file_limit() {
  static settings_contract::Snapshot<CheckedSetting<std::uint64_t>> current(
      read_counted_file_limit);
  return current;
}

}  // namespace

const std::string& AUTH_HEADER_NAME() {
  return settings().auth_header_name;
}
const std::string& ENCRYPTED_AUTH_KEY() {
  return settings().encrypted_auth_key;
}
const std::string& ENCRYPTION_HEADER_NAME() {
  return settings().encryption_header_name;
}
const std::string& API_VERSION() {
  return settings().api_version;
}
const std::string& SEALED_BOX_SERVER_PUBLIC_KEY_B64() {
  return settings().public_key_b64;
}
int LOCAL_PORT() {
  return settings().local_port;
}
const std::string& GA_MEASUREMENT_ID() {
  return settings().ga_measurement_id;
}

std::string SITE_URL() {
  return settings_contract::setting(settings_contract::SITE_URL);
}
std::string PACKAGE_INDEX_URL() {
  return settings_contract::setting(settings_contract::PACKAGE_INDEX_URL);
}
std::string README_URL() {
  return SITE_URL() + "/README.md";
}

double PROJECT_COMMAND_TIMEOUT() {
  const auto& t = command_timeout().get();
  if (t.bad_value) {
    throw platform::runtime::ValueError(
        "VELKOR_PROJECT_COMMAND_TIMEOUT must be a positive number of seconds, not '" +
        *t.bad_value + "'");
  }
  return t.value;
}

std::uint64_t MAX_COUNTED_FILE_BYTES() {
  const auto& limit = counted_file_limit().get();
  if (limit.bad_value) {
    throw platform::runtime::ValueError(
        "VELKOR_MAX_COUNTED_FILE_BYTES must be a whole number of bytes greater than 0, not '" +
        *limit.bad_value + "'");
  }
  return limit.value;
}

namespace detail {
void reload_backend_settings() {
  command_timeout().reload();
  counted_file_limit().reload();
  snapshot().reload();
}
}  // namespace detail

}  // namespace velkor::env
