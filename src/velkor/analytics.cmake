velkor_module(NAME analytics
  SOURCES analytics.hpp analytics.cpp
  IMPORTS enums firebase env utils platform_runtime platform_text nlohmann_json::nlohmann_json)
