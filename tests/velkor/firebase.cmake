velkor_test(NAME velkor_firebase_unit SOURCES firebase/firebase_unit_test.cpp
  IMPORTS firebase env firebase_config platform_runtime PkgConfig::SODIUM LABELS unit)
velkor_test(NAME velkor_firebase_http SOURCES firebase/firebase_http_test.cpp
  IMPORTS firebase env firebase_config platform_runtime platform_text platform_net
          PkgConfig::SODIUM LABELS integration)
velkor_test(NAME velkor_firebase_emulator SOURCES firebase/firebase_emulator_test.cpp
  IMPORTS firebase env platform_runtime velkor_test_emulator LABELS integration)
