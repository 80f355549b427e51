# Runs the lint check and fix commands, then lets a model repair what still fails.
velkor_module(NAME lint_check
  SOURCES lint_check.hpp lint_check.cpp
  IMPORTS ask_model enums llm env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
