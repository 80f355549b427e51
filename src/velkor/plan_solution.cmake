# The solution-proposal model step of a goal.
velkor_module(NAME plan_solution
  SOURCES plan_solution.hpp plan_solution.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
