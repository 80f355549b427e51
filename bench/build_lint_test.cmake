velkor_bench(NAME build_lint_test SOURCES build_lint_test_bench.cpp
             IMPORTS find_failing_tests repair_tests lint_check build_check ask_model llm model_call
                     checkpoints env utils platform_runtime platform_tui velkor_test_emulator
                     PkgConfig::SODIUM)
