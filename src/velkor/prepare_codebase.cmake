velkor_module(NAME prepare_codebase
  SOURCES prepare_codebase.hpp prepare_codebase.cpp
  IMPORTS env platform_runtime)
