velkor_test(NAME velkor_command_input SOURCES command_input/command_input_test.cpp
  IMPORTS command_input velkor env enums utils platform_tui platform_tui_testing platform_runtime
          velkor_test_emulator nlohmann_json::nlohmann_json
  LABELS integration)
velkor_test(NAME velkor_dispatch SOURCES command_input/dispatch_test.cpp
  IMPORTS command_input velkor env enums utils platform_tui platform_tui_testing platform_runtime
          nlohmann_json::nlohmann_json)
