velkor_module(NAME update_check
  SOURCES update_check.hpp update_check.cpp
  IMPORTS env utils platform_misc platform_net platform_runtime platform_text
          nlohmann_json::nlohmann_json)
