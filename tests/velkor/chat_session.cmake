# The chat mode: its text rules, end commands and seeded context; its turns against the emulator.
velkor_test(NAME velkor_chat_session SOURCES chat_session/chat_session_test.cpp
  IMPORTS chat_session enums env platform_runtime platform_text)
velkor_test(NAME velkor_chat_session_emulator SOURCES chat_session/chat_session_emulator_test.cpp
  IMPORTS chat_session enums env utils platform_runtime platform_text platform_tui
          velkor_test_emulator LABELS integration)
