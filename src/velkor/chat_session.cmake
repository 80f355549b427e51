velkor_module(NAME chat_session
  SOURCES chat_session.hpp chat_session.cpp
  IMPORTS enums env platform_runtime)
