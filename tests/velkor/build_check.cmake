velkor_test(NAME velkor_build_check SOURCES build_check/build_check_test.cpp
  IMPORTS build_check env utils platform_runtime LABELS unit)
velkor_test(NAME velkor_build_check_run SOURCES build_check/build_check_run_test.cpp
  IMPORTS build_check ask_model llm checkpoints env utils platform_text platform_runtime
          velkor_test_emulator PkgConfig::SODIUM LABELS integration)
