velkor_test(NAME velkor_gemini SOURCES ai/gemini_test.cpp
  IMPORTS gemini model_call enums reply_schemas platform_runtime platform_text platform_schema
  LABELS unit)
