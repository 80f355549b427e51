velkor_test(NAME velkor_model_call SOURCES ai/model_call_test.cpp
  IMPORTS model_call platform_runtime LABELS unit)
velkor_test(NAME velkor_model_call_proxy SOURCES ai/model_call_proxy_test.cpp
  IMPORTS model_call env firebase firebase_config platform_runtime velkor_test_emulator
          PkgConfig::SODIUM LABELS integration)
