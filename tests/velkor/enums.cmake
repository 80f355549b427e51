velkor_test(NAME velkor_enums SOURCES enums_test.cpp llm_model_test.cpp IMPORTS enums platform_runtime)
