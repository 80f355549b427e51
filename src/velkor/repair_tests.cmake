# Repairs the failing tests that find_failing_tests names, one model session per test.
velkor_module(NAME repair_tests
  SOURCES repair_tests.hpp repair_tests.cpp
  IMPORTS ask_model enums find_failing_tests llm env utils model_call platform_runtime
          platform_text platform_tui nlohmann_json::nlohmann_json)
