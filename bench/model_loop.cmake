velkor_bench(NAME model_loop SOURCES model_loop_bench.cpp
             IMPORTS openai generic gemini model_call tools tool_support firebase firebase_config
                     env enums platform_runtime platform_text velkor_test_emulator
                     PkgConfig::SODIUM)
