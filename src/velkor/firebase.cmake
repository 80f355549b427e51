velkor_module(NAME firebase
  SOURCES firebase.hpp firebase.cpp
  IMPORTS env firebase_config platform_runtime platform_text platform_net platform_misc nlohmann_json::nlohmann_json
          PkgConfig::SODIUM)
