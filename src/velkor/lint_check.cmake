velkor_module(NAME lint_check SOURCES lint_check.hpp lint_check.cpp IMPORTS env platform_runtime)
