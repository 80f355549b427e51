velkor_module(NAME repair_tests SOURCES repair_tests.hpp repair_tests.cpp IMPORTS platform_runtime)
