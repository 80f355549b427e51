velkor_test(NAME velkor_analytics SOURCES analytics/analytics_test.cpp
  IMPORTS analytics firebase env firebase_config platform_runtime platform_text velkor_test_emulator
          LABELS integration)
