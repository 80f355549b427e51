velkor_test(NAME velkor_lint_check SOURCES lint_check/lint_check_test.cpp
  IMPORTS lint_check env utils platform_runtime LABELS unit)
velkor_test(NAME velkor_lint_check_run SOURCES lint_check/lint_check_run_test.cpp
  IMPORTS lint_check ask_model llm checkpoints env utils platform_text platform_runtime
          velkor_test_emulator PkgConfig::SODIUM LABELS integration)
