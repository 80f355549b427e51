# Model access: tables, selection, token counting, sanitising, prices and usage.
velkor_test(NAME velkor_llm SOURCES ai/llm_test.cpp
  IMPORTS llm enums env platform_tokens platform_text platform_misc platform_runtime
          nlohmann_json::nlohmann_json)
