velkor_bench(NAME ask_model SOURCES ask_model_bench.cpp
             IMPORTS ask_model openai model_call enums env platform_runtime velkor_test_emulator
                     PkgConfig::SODIUM)
