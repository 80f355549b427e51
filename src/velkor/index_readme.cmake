velkor_module(NAME index_readme
  SOURCES index_readme.hpp index_readme.cpp
  IMPORTS platform_runtime nlohmann_json::nlohmann_json)
