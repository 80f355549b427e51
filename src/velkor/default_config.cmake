velkor_module(NAME default_config
  SOURCES default_config.hpp default_config.cpp
  IMPORTS nlohmann_json::nlohmann_json)
