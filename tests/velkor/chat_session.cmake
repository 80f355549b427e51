# The chat mode: its text rules, end commands and seeded context; its turns against the emulator.
velkor_test(NAME velkor_chat_session SOURCES chat_session/chat_session_test.cpp
  IMPORTS chat_session enums env platform_runtime platform_text)
