velkor_bench(NAME commands SOURCES commands_bench.cpp
  IMPORTS cmd_help cmd_logout utils env platform_tui platform_runtime nlohmann_json::nlohmann_json)
