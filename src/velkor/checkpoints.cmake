velkor_module(NAME checkpoints SOURCES checkpoints.hpp checkpoints.cpp
  IMPORTS env platform_runtime platform_misc nlohmann_json::nlohmann_json)
