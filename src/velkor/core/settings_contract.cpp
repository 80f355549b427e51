/*
 * Resolves a setting's text from one table of compiled defaults and the process environment. A
 * lookup takes the default first, then lets a non-empty prefixed variable replace it. Values stay
 * text here, so parsing and range checks fall to the callers.
 */
#include "velkor/core/settings_contract.hpp"

#include <cstdlib>
#include <utility>

#include "platform/runtime/errors.hpp"

namespace velkor::settings_contract {

namespace {
// Built on first call rather than at start-up, because constants in settings.cpp read their
// defaults during their own initialization, possibly before this file's globals would be ready.
const std::vector<std::pair<std::string_view, std::string_view>>& defaults() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {AUTH_HEADER_NAME, VELKOR_DEFAULT_AUTH_HEADER_NAME},
      {ENCRYPTED_AUTH_KEY, VELKOR_DEFAULT_ENCRYPTED_AUTH_KEY},
      {ENCRYPTION_HEADER_NAME, VELKOR_DEFAULT_ENCRYPTION_HEADER_NAME},
      {API_VERSION, VELKOR_DEFAULT_API_VERSION},
      {SEALED_BOX_SERVER_PUBLIC_KEY_B64, VELKOR_DEFAULT_SEALED_BOX_SERVER_PUBLIC_KEY_B64},
      {FIREBASE_API_KEY, VELKOR_DEFAULT_FIREBASE_API_KEY},
      {FIREBASE_PROJECT_ID, VELKOR_DEFAULT_FIREBASE_PROJECT_ID},
      {FIREBASE_REGION, VELKOR_DEFAULT_FIREBASE_REGION},
      {SITE_URL, VELKOR_DEFAULT_SITE_URL},
      {PACKAGE_INDEX_URL, VELKOR_DEFAULT_PACKAGE_INDEX_URL},
      {FUNCTIONS_DOMAIN, VELKOR_DEFAULT_FUNCTIONS_DOMAIN},
      {LOCAL_PORT, VELKOR_DEFAULT_LOCAL_PORT},
      {GA_MEASUREMENT_ID, VELKOR_DEFAULT_GA_MEASUREMENT_ID},
      {PROJECT_COMMAND_TIMEOUT, VELKOR_DEFAULT_PROJECT_COMMAND_TIMEOUT},
      {MAX_COUNTED_FILE_BYTES, VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES},
      {LOGIN_TIMEOUT_SECONDS, VELKOR_DEFAULT_LOGIN_TIMEOUT_SECONDS},
      {MIN_BALANCE, VELKOR_DEFAULT_MIN_BALANCE},
      {MIN_CHARGE, VELKOR_DEFAULT_MIN_CHARGE},
      {MIN_CHARGE_TIME, VELKOR_DEFAULT_MIN_CHARGE_TIME},
  };
  return table;
}
}  // namespace

const std::vector<std::string_view>& setting_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : defaults()) out.push_back(k);
    return out;
  }();
  return names;
}

// Returns a view of the table's text, not a copy; a name without a row raises KeyError with the
// name in quotes.
std::string_view compiled_default(std::string_view setting) {
  for (const auto& [k, v] : defaults()) {
    if (k == setting) return v;
  }
  throw platform::runtime::KeyError("'" + std::string(setting) + "'");
}

// An empty variable counts as unset, so a default cannot be overridden with empty text. The value
// is copied because later environment changes may invalidate getenv's pointer.
std::optional<std::string> from_environment(std::string_view variable) {
  const char* v = std::getenv(std::string(variable).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string setting(std::string_view name) {
  // Looked up even when the variable is set, so an unknown name raises KeyError whatever the
  // environment holds.
  std::string_view fallback = compiled_default(name);
  return from_environment(std::string(SETTING_PREFIX) + std::string(name))
      .value_or(std::string(fallback));
}

}  // namespace velkor::settings_contract
