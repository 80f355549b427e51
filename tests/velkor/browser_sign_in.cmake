velkor_test(NAME velkor_browser_sign_in SOURCES browser_sign_in/browser_sign_in_test.cpp
  IMPORTS browser_sign_in firebase_config utils platform_runtime platform_text platform_net
          nlohmann_json::nlohmann_json LABELS integration
  ENVIRONMENT "FAKE_BROWSER_SCRIPT=${CMAKE_SOURCE_DIR}/tests/support/fake_browser.sh")
