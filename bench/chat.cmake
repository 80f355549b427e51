velkor_bench(NAME chat SOURCES chat_bench.cpp
             IMPORTS chat_session ask_model llm model_call enums env platform_runtime
                     nlohmann_json::nlohmann_json velkor_test_emulator)
