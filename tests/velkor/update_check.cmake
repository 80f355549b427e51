velkor_test(NAME velkor_update_check SOURCES update_check/update_check_test.cpp
  IMPORTS update_check env platform_misc platform_runtime platform_tui velkor_test_emulator
          nlohmann_json::nlohmann_json
  LABELS integration)
