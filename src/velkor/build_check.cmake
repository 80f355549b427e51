velkor_module(NAME build_check SOURCES build_check.hpp build_check.cpp IMPORTS env platform_runtime)
