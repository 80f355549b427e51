# Compiled defaults of the deployment settings; a deployment sets these or the VELKOR_<name>
# environment variables. None of them is a secret of the code: the real values come with the
# deployment.
set(VELKOR_DEFAULT_AUTH_HEADER_NAME "X-Velkor-Client" CACHE STRING "Header that carries the client credential")
set(VELKOR_DEFAULT_ENCRYPTED_AUTH_KEY "velkor-dev-client-key" CACHE STRING "Client credential of backend calls")
set(VELKOR_DEFAULT_ENCRYPTION_HEADER_NAME "X-Velkor-Encrypted" CACHE STRING "Header set to true on sealed calls")
set(VELKOR_DEFAULT_API_VERSION "v1" CACHE STRING "API version in backend function addresses")
# Placeholders that fail cleanly until a deployment sets them: libsodium refuses to seal to 32 zero
# bytes, and the sign-in stops at its configuration check on this API key.
set(VELKOR_DEFAULT_SEALED_BOX_SERVER_PUBLIC_KEY_B64 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING
    "Backend X25519 public key, standard Base64")
set(VELKOR_DEFAULT_FIREBASE_API_KEY "TEST_KEY_REPLACE_ME" CACHE STRING "Backend project web API key")
set(VELKOR_DEFAULT_FIREBASE_PROJECT_ID "velkor-app" CACHE STRING "Backend project id")
set(VELKOR_DEFAULT_FIREBASE_REGION "us-central1" CACHE STRING "Backend functions region")
set(VELKOR_DEFAULT_SITE_URL "https://velkor.dev" CACHE STRING "Product web site, no trailing /")
set(VELKOR_DEFAULT_PACKAGE_INDEX_URL "https://pypi.org" CACHE STRING "Package index base, no trailing /")
set(VELKOR_DEFAULT_FUNCTIONS_DOMAIN "cloudfunctions.net" CACHE STRING "Public domain of the functions service")

velkor_module(NAME settings_contract
  SOURCES settings_contract.hpp settings_contract.cpp
  IMPORTS platform_runtime)
foreach(name AUTH_HEADER_NAME ENCRYPTED_AUTH_KEY ENCRYPTION_HEADER_NAME API_VERSION
             SEALED_BOX_SERVER_PUBLIC_KEY_B64 FIREBASE_API_KEY FIREBASE_PROJECT_ID FIREBASE_REGION
             SITE_URL PACKAGE_INDEX_URL FUNCTIONS_DOMAIN)
  target_compile_definitions(velkor_settings_contract PRIVATE
    "VELKOR_DEFAULT_${name}=\"${VELKOR_DEFAULT_${name}}\"")
endforeach()
