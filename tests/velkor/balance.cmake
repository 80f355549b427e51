velkor_test(NAME velkor_balance SOURCES balance/balance_test.cpp
  IMPORTS balance firebase env firebase_config platform_runtime platform_text platform_tui
          velkor_test_emulator LABELS integration)
