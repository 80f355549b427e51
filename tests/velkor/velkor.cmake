velkor_test(NAME velkor_velkor
  SOURCES velkor/velkor_test.cpp velkor/settings_test.cpp velkor/transcript_test.cpp
  IMPORTS velkor command_input env enums run_goal_file utils platform_tui platform_tui_testing platform_misc
          platform_process platform_runtime nlohmann_json::nlohmann_json)
target_compile_definitions(test_velkor_velkor PRIVATE
  VELKOR_MISC_FIXTURES="${CMAKE_SOURCE_DIR}/tests/platform/misc/fixtures")
velkor_test(NAME velkor_login SOURCES velkor/login_test.cpp
  IMPORTS velkor env platform_tui platform_tui_testing platform_runtime velkor_test_emulator
          nlohmann_json::nlohmann_json
  LABELS integration)
