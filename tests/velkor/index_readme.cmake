velkor_test(NAME velkor_index_readme SOURCES index_readme/index_readme_test.cpp
  IMPORTS index_readme env platform_runtime platform_tui velkor_test_emulator nlohmann_json::nlohmann_json
  LABELS integration)
