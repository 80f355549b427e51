velkor_module(NAME write_default_config
  SOURCES write_default_config.hpp write_default_config.cpp
  IMPORTS env utils default_config platform_runtime nlohmann_json::nlohmann_json)
