velkor_test(NAME velkor_analytics SOURCES analytics/analytics_test.cpp
  IMPORTS analytics firebase env firebase_config platform_runtime platform_text platform_net
          PkgConfig::SODIUM LABELS integration)
