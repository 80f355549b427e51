velkor_module(NAME enums
  SOURCES enums.hpp enums.cpp
  IMPORTS platform_text platform_runtime)
