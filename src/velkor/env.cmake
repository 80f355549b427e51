velkor_module(NAME env
  SOURCES env.hpp env.cpp env_settings.cpp
  IMPORTS platform_runtime platform_text nlohmann_json::nlohmann_json)

# Backend settings: compiled defaults; VELKOR_<NAME> in the environment overrides each at run time.
set(VELKOR_AUTH_HEADER_NAME "X-Velkor-Client-Auth" CACHE STRING "Header that carries the client credential")
set(VELKOR_ENCRYPTED_AUTH_KEY "REPLACE_ME_CLIENT_CREDENTIAL" CACHE STRING "Client credential of backend function calls")
set(VELKOR_ENCRYPTION_HEADER_NAME "X-Velkor-Encrypted" CACHE STRING "Header marking a sealed request body")
set(VELKOR_API_VERSION "v1" CACHE STRING "Version part of backend function addresses")
# 32 zero bytes: libsodium refuses to seal to it, so sealed calls fail until a key is configured.
set(VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING "Backend X25519 public key, standard Base64")
set(VELKOR_LOCAL_PORT "8765" CACHE STRING "Port of the browser sign-in server")
set(VELKOR_GA_MEASUREMENT_ID "G-REPLACE_ME" CACHE STRING "Analytics measurement id")
set(VELKOR_LOGIN_TIMEOUT_SECONDS "300" CACHE STRING "Seconds the browser sign-in waits (whole number)")
set(VELKOR_MIN_BALANCE "0.5" CACHE STRING "Dollars below which paid work is refused")
set(VELKOR_MIN_CHARGE "5" CACHE STRING "Smallest automatic payment in dollars (at most 10)")
set(VELKOR_MIN_CHARGE_TIME "3600" CACHE STRING "Seconds between automatic payments")
set_source_files_properties(env_settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "VELKOR_DEFAULT_AUTH_HEADER_NAME=\"${VELKOR_AUTH_HEADER_NAME}\";VELKOR_DEFAULT_ENCRYPTED_AUTH_KEY=\"${VELKOR_ENCRYPTED_AUTH_KEY}\";VELKOR_DEFAULT_ENCRYPTION_HEADER_NAME=\"${VELKOR_ENCRYPTION_HEADER_NAME}\";VELKOR_DEFAULT_API_VERSION=\"${VELKOR_API_VERSION}\";VELKOR_DEFAULT_SEALED_BOX_SERVER_PUBLIC_KEY_B64=\"${VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64}\";VELKOR_DEFAULT_LOCAL_PORT=${VELKOR_LOCAL_PORT};VELKOR_DEFAULT_GA_MEASUREMENT_ID=\"${VELKOR_GA_MEASUREMENT_ID}\";VELKOR_DEFAULT_LOGIN_TIMEOUT_SECONDS=${VELKOR_LOGIN_TIMEOUT_SECONDS};VELKOR_DEFAULT_MIN_BALANCE=${VELKOR_MIN_BALANCE};VELKOR_DEFAULT_MIN_CHARGE=${VELKOR_MIN_CHARGE};VELKOR_DEFAULT_MIN_CHARGE_TIME=${VELKOR_MIN_CHARGE_TIME}")
