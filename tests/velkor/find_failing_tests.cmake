velkor_test(NAME velkor_find_failing_tests SOURCES find_failing_tests/find_failing_tests_test.cpp
  IMPORTS find_failing_tests env utils reply_schemas platform_text platform_runtime LABELS unit)
velkor_test(NAME velkor_find_failing_tests_run
  SOURCES find_failing_tests/find_failing_tests_run_test.cpp
  IMPORTS find_failing_tests ask_model llm checkpoints env utils reply_schemas platform_text
          platform_runtime velkor_test_emulator PkgConfig::SODIUM LABELS integration)
