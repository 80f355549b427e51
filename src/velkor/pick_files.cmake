# The file-selection model step of a goal.
velkor_module(NAME pick_files
  SOURCES pick_files.hpp pick_files.cpp
  IMPORTS ask_model enums llm render_codebase reply_schemas env utils model_call platform_runtime
          platform_text nlohmann_json::nlohmann_json)
