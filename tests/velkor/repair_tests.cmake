velkor_test(NAME velkor_repair_tests SOURCES repair_tests/repair_tests_test.cpp
  IMPORTS repair_tests env utils platform_text platform_runtime LABELS unit)
velkor_test(NAME velkor_repair_tests_run SOURCES repair_tests/repair_tests_run_test.cpp
  IMPORTS repair_tests ask_model llm checkpoints env utils platform_text platform_tui
          platform_runtime velkor_test_emulator PkgConfig::SODIUM LABELS integration)
