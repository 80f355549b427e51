/*
 * Gathers the backend project's client settings and service addresses into one Settings object,
 * which the accessors below hand out by reference. An accessor goes through settings() to the
 * shared snapshot, which is built around read_settings. The project values are read first because
 * the default web configuration is derived from them. A bad web configuration is held back as a
 * stored exception, so it surfaces in FIREBASE_CONFIG() and not in the other accessors.
 */
#include "velkor/backend/firebase_config.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/settings_contract.hpp"

namespace velkor::firebase_config {

namespace {

using Json = nlohmann::ordered_json;

struct Settings {
  std::string api_key;
  std::string project_id;
  std::string region;
  std::string functions_domain;
  Json config;
  std::string functions_base;
  std::string auth_emulator_host;
  std::string identity_base;
  std::string secure_token_base;
  std::string firestore_host;
  std::exception_ptr config_error;  // raised by FIREBASE_CONFIG(), so the other settings still load
};

// Needs api_key and project_id already filled in s, as the defaults are built from them: project
// id "demo" gives "demo.firebaseapp.com" and "demo.appspot.com". A variable that is set replaces
// the defaults whole; keys it leaves out are not filled in.
Json read_config(const Settings& s) {
  const char* text = std::getenv("VELKOR_FIREBASE_CONFIG");
  // Null means the variable is unset; one set to empty text still goes to the parser.
  if (text == nullptr) {
    Json config = Json::object();
    config["apiKey"] = s.api_key;
    config["authDomain"] = s.project_id + ".firebaseapp.com";
    config["projectId"] = s.project_id;
    config["storageBucket"] = s.project_id + ".appspot.com";
    return config;
  }
  Json config;
  try {
    config = platform::text::loads(text);
  } catch (const std::exception& e) {
    throw platform::runtime::ValueError(std::string("VELKOR_FIREBASE_CONFIG is not valid JSON: ") +
                                        e.what());
  }
  if (!config.is_object()) {
    throw platform::runtime::ValueError("VELKOR_FIREBASE_CONFIG must be a JSON object of texts");
  }
  // An empty object passes, since there is no value to reject.
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string()) {
      throw platform::runtime::ValueError("VELKOR_FIREBASE_CONFIG must be a JSON object of texts");
    }
  }
  return config;
}

std::unique_ptr<Settings> read_settings() {
  auto s = std::make_unique<Settings>();
  namespace contract = settings_contract;
  s->api_key = contract::setting(contract::FIREBASE_API_KEY);
  s->project_id = contract::setting(contract::FIREBASE_PROJECT_ID);
  s->region = contract::setting(contract::FIREBASE_REGION);
  s->functions_domain = contract::setting(contract::FUNCTIONS_DOMAIN);
  try {
    s->config = read_config(*s);
  } catch (const std::exception&) {
    // config stays a null Json here; FIREBASE_CONFIG() rethrows before that null could be
    // returned.
    s->config_error = std::current_exception();
  }
  s->functions_base = contract::from_environment(contract::VELKOR_FUNCTIONS_BASE_URL).value_or("");
  // One variable moves both the identity and the token service, so the two stay on the same host;
  // the document store below switches on its own.
  if (const auto auth = contract::from_environment(contract::FIREBASE_AUTH_EMULATOR_HOST)) {
    s->auth_emulator_host = *auth;
    s->identity_base = "http://" + *auth + "/identitytoolkit.googleapis.com";
    s->secure_token_base = "http://" + *auth + "/securetoken.googleapis.com";
  } else {
    s->identity_base = "https://identitytoolkit.googleapis.com";
    s->secure_token_base = "https://securetoken.googleapis.com";
  }
  if (const auto store = contract::from_environment(contract::FIRESTORE_EMULATOR_HOST)) {
    s->firestore_host = "http://" + *store;
  } else {
    s->firestore_host = "https://firestore.googleapis.com";
  }
  return s;
}

// The function-local static is constructed on the first call, so the environment is not touched
// during static initialization.
settings_contract::Snapshot<Settings>& snapshot() {
  static settings_contract::Snapshot<Settings> current(read_settings);
  return current;
}

const Settings& settings() {
  return snapshot().get();
}

}  // namespace

const std::string& FIREBASE_API_KEY() {
  return settings().api_key;
}
const std::string& FIREBASE_PROJECT_ID() {
  return settings().project_id;
}
const std::string& FIREBASE_REGION() {
  return settings().region;
}
const std::string& FUNCTIONS_DOMAIN() {
  return settings().functions_domain;
}
const nlohmann::ordered_json& FIREBASE_CONFIG() {
  const Settings& s = settings();
  // The same stored exception can be rethrown on repeated calls, without parsing the text again.
  if (s.config_error) std::rethrow_exception(s.config_error);
  return s.config;
}
const std::string& FUNCTIONS_BASE_URL_OVERRIDE() {
  return settings().functions_base;
}
const std::string& IDENTITY_BASE_URL() {
  return settings().identity_base;
}
const std::string& AUTH_EMULATOR_HOST() {
  return settings().auth_emulator_host;
}
const std::string& SECURE_TOKEN_BASE_URL() {
  return settings().secure_token_base;
}
const std::string& FIRESTORE_HOST() {
  return settings().firestore_host;
}

namespace detail {
void reload() {
  snapshot().reload();
}
}  // namespace detail

}  // namespace velkor::firebase_config
