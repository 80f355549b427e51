velkor_module(NAME run_goal_file SOURCES run_goal_file.hpp run_goal_file.cpp IMPORTS goal_pipeline
                  enums env utils platform_runtime platform_text platform_misc)
