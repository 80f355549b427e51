velkor_module(NAME logger
  SOURCES logger.hpp logger.cpp
  IMPORTS env platform_runtime)
