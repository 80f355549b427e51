velkor_test(NAME velkor_run_goal_file SOURCES run_goal_file/run_goal_file_test.cpp
  IMPORTS run_goal_file env platform_runtime platform_tui spdlog::spdlog
          nlohmann_json::nlohmann_json)
