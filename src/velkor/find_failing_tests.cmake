# Runs the test command and has a model read the failing tests from its output.
velkor_module(NAME find_failing_tests
  SOURCES find_failing_tests.hpp find_failing_tests.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          platform_schema nlohmann_json::nlohmann_json)
