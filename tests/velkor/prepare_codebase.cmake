velkor_test(NAME velkor_prepare_codebase SOURCES prepare_codebase/prepare_codebase_test.cpp
  IMPORTS prepare_codebase summarise_codebase utils env firebase firebase_config platform_runtime
          platform_text velkor_test_emulator
  LABELS integration)
