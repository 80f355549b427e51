velkor_test(NAME velkor_openai SOURCES ai/openai_test.cpp
  IMPORTS openai model_call enums env firebase firebase_config reply_schemas platform_runtime
          platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
velkor_test(NAME velkor_openai_loop SOURCES ai/openai_loop_test.cpp TIMEOUT 600
  IMPORTS openai model_call tools tool_support enums env firebase firebase_config reply_schemas
          platform_runtime platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
