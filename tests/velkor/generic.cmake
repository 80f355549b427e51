velkor_test(NAME velkor_generic SOURCES ai/generic_test.cpp
  IMPORTS generic model_call enums env firebase firebase_config reply_schemas platform_runtime
          platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
velkor_test(NAME velkor_generic_loop SOURCES ai/generic_loop_test.cpp TIMEOUT 600
  IMPORTS generic model_call tools tool_support enums env firebase firebase_config reply_schemas
          platform_runtime platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
