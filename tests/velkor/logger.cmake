velkor_test(NAME velkor_logger SOURCES logger_test.cpp IMPORTS logger platform_runtime spdlog::spdlog)
