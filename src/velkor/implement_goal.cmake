# The code-writing model step of a goal.
velkor_module(NAME implement_goal
  SOURCES implement_goal.hpp implement_goal.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
