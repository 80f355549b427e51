velkor_module(NAME index_readme
  SOURCES index_readme.hpp index_readme.cpp
  IMPORTS env platform_net platform_text platform_runtime nlohmann_json::nlohmann_json)
