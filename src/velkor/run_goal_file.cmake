velkor_module(NAME run_goal_file
  SOURCES run_goal_file.hpp run_goal_file.cpp
  IMPORTS env platform_misc platform_runtime)
