velkor_module(NAME env
  SOURCES env.hpp env.cpp env_settings.cpp env_app.cpp env_codebase.cpp env_goal.cpp
  IMPORTS platform_runtime platform_text platform_misc nlohmann_json::nlohmann_json enums
          settings_contract)

# Backend settings of env beyond the shared contract (settings_contract.cmake holds the header
# names, the credential, the API version and the public key); VELKOR_<NAME> in the environment
# overrides the measurement id and the port.
set(VELKOR_LOCAL_PORT "8765" CACHE STRING "Port of the browser sign-in server")
set(VELKOR_GA_MEASUREMENT_ID "G-REPLACE_ME" CACHE STRING "Analytics measurement id")
set(VELKOR_LOGIN_TIMEOUT_SECONDS "300" CACHE STRING "Seconds the browser sign-in waits (whole number)")
set(VELKOR_MIN_BALANCE "0.5" CACHE STRING "Dollars below which paid work is refused")
set(VELKOR_MIN_CHARGE "5" CACHE STRING "Smallest automatic payment in dollars (at most 10)")
set(VELKOR_MIN_CHARGE_TIME "3600" CACHE STRING "Seconds between automatic payments")
# Overridden by VELKOR_PROJECT_COMMAND_TIMEOUT in the environment.
set(VELKOR_PROJECT_COMMAND_TIMEOUT "1800" CACHE STRING "Seconds a project command (test, lint, build) may run")
# Overridden by VELKOR_MAX_COUNTED_FILE_BYTES in the environment (count-tokens shares the default).
set(VELKOR_MAX_COUNTED_FILE_BYTES "8388608" CACHE STRING "Largest file the codebase scan reads and counts, in bytes")
set_source_files_properties(env_settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "VELKOR_DEFAULT_LOCAL_PORT=${VELKOR_LOCAL_PORT};VELKOR_DEFAULT_GA_MEASUREMENT_ID=\"${VELKOR_GA_MEASUREMENT_ID}\";VELKOR_DEFAULT_LOGIN_TIMEOUT_SECONDS=${VELKOR_LOGIN_TIMEOUT_SECONDS};VELKOR_DEFAULT_MIN_BALANCE=${VELKOR_MIN_BALANCE};VELKOR_DEFAULT_MIN_CHARGE=${VELKOR_MIN_CHARGE};VELKOR_DEFAULT_MIN_CHARGE_TIME=${VELKOR_MIN_CHARGE_TIME};VELKOR_DEFAULT_PROJECT_COMMAND_TIMEOUT=${VELKOR_PROJECT_COMMAND_TIMEOUT};VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES=${VELKOR_MAX_COUNTED_FILE_BYTES}")

# The shell's addresses (env_app.cpp): overridden by VELKOR_SITE_URL and VELKOR_PACKAGE_INDEX_URL.
set(VELKOR_SITE_URL "https://velkor.dev" CACHE STRING "Product web site, no trailing slash")
set(VELKOR_PACKAGE_INDEX_URL "https://packages.velkor.dev" CACHE STRING "Package index base, no trailing slash")
set_source_files_properties(env_app.cpp PROPERTIES COMPILE_DEFINITIONS
  "VELKOR_DEFAULT_SITE_URL=\"${VELKOR_SITE_URL}\";VELKOR_DEFAULT_PACKAGE_INDEX_URL=\"${VELKOR_PACKAGE_INDEX_URL}\"")
