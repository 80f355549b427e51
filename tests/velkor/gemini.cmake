velkor_test(NAME velkor_gemini SOURCES ai/gemini_test.cpp
  IMPORTS gemini model_call enums reply_schemas platform_runtime platform_text platform_schema
  LABELS unit)
velkor_test(NAME velkor_gemini_loop SOURCES ai/gemini_loop_test.cpp TIMEOUT 600
  IMPORTS gemini model_call tools tool_support enums env firebase firebase_config reply_schemas
          platform_runtime platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
