# Runs the build command once and lets a model repair a failing build.
velkor_module(NAME build_check
  SOURCES build_check.hpp build_check.cpp
  IMPORTS ask_model enums llm env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
