# The clarifying-questions model step of a goal.
velkor_module(NAME question_goal
  SOURCES question_goal.hpp question_goal.cpp
  IMPORTS ask_model enums llm reply_schemas env utils model_call platform_runtime platform_text
          nlohmann_json::nlohmann_json)
