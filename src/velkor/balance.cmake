velkor_module(NAME balance
  SOURCES balance.hpp balance.cpp
  IMPORTS enums firebase env platform_runtime platform_text platform_misc platform_tui
          nlohmann_json::nlohmann_json)
