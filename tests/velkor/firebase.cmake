velkor_test(NAME velkor_firebase_unit SOURCES firebase/firebase_unit_test.cpp
  IMPORTS firebase env firebase_config platform_runtime PkgConfig::SODIUM LABELS unit)
velkor_test(NAME velkor_firebase_emulator SOURCES firebase/firebase_emulator_test.cpp
  IMPORTS firebase env firebase_config platform_runtime platform_text velkor_test_emulator
          PkgConfig::SODIUM LABELS integration)
# Reuses the TLS peer and certificates of the HTTP layer's tests (tests/platform/net/tls_peer.hpp).
velkor_test(NAME velkor_firebase_tls SOURCES firebase/firebase_tls_test.cpp
  IMPORTS firebase env firebase_config platform_runtime platform_text platform_net
          PkgConfig::SODIUM OpenSSL::SSL LABELS integration)
