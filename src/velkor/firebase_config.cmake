velkor_module(NAME firebase_config
  SOURCES firebase_config.hpp firebase_config.cpp
  IMPORTS settings_contract platform_runtime platform_text nlohmann_json::nlohmann_json)
