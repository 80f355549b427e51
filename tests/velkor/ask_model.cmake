# The model call with fallback: its pure parts alone, then every path against the emulator with
# the real families, tools and checkpoints in a temporary project.
velkor_test(NAME velkor_ask_model SOURCES ai/ask_model_test.cpp
  IMPORTS ask_model model_call enums platform_runtime)
velkor_test(NAME velkor_ask_model_emulator SOURCES ai/ask_model_emulator_test.cpp
  IMPORTS ask_model checkpoints llm model_call enums env firebase firebase_config reply_schemas
          platform_runtime platform_schema platform_text velkor_test_emulator PkgConfig::SODIUM
  LABELS integration TIMEOUT 300)
