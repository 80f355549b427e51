# The model step that restates a goal from its clarifications.
velkor_module(NAME restate_goal
  SOURCES restate_goal.hpp restate_goal.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
