#pragma once
// Public client settings of the backend project and the service addresses. Compiled defaults
// (CMake cache variables) overridden by the environment; each is read once, at first use.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::firebase_config {

// The project's web API key (VELKOR_FIREBASE_API_KEY); the default is a placeholder.
const std::string& FIREBASE_API_KEY();
// VELKOR_FIREBASE_PROJECT_ID.
const std::string& FIREBASE_PROJECT_ID();
// VELKOR_FIREBASE_REGION.
const std::string& FIREBASE_REGION();
// The public domain of the functions service ("cloudfunctions.net"; VELKOR_FUNCTIONS_DOMAIN).
const std::string& FUNCTIONS_DOMAIN();
// The web SDK configuration (VELKOR_FIREBASE_CONFIG, a JSON object of texts); by default built
// from the key and the project id. ValueError naming the variable when it is not such an object.
const nlohmann::ordered_json& FIREBASE_CONFIG();

// The base of backend function addresses, no trailing "/" (VELKOR_FUNCTIONS_BASE_URL); empty
// when not set, and the client then builds the public one from region and project.
const std::string& FUNCTIONS_BASE_URL_OVERRIDE();
// "https://identitytoolkit.googleapis.com", or http://h:p/identitytoolkit.googleapis.com with
// FIREBASE_AUTH_EMULATOR_HOST=h:p.
const std::string& IDENTITY_BASE_URL();
// The identity emulator's host:port (FIREBASE_AUTH_EMULATOR_HOST); empty when not set.
const std::string& AUTH_EMULATOR_HOST();
// "https://securetoken.googleapis.com", or the emulator form as above.
const std::string& SECURE_TOKEN_BASE_URL();
// "https://firestore.googleapis.com", or http://h:p with FIRESTORE_EMULATOR_HOST=h:p.
const std::string& FIRESTORE_HOST();

namespace detail {
// Reads the settings from the environment again (tests only).
void reload();
}  // namespace detail

}  // namespace velkor::firebase_config
