velkor_module(NAME chat_session
  SOURCES chat_session.hpp chat_session.cpp
  IMPORTS analytics ask_model balance enums llm render_codebase env model_call platform_runtime
          platform_text nlohmann_json::nlohmann_json)
