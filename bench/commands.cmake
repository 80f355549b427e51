velkor_bench(NAME commands SOURCES commands_bench.cpp
  IMPORTS cmd_help cmd_logout cmd_add_funds cmd_redeem cmd_usage cmd_linting cmd_auto_charge
          cmd_feedback cmd_goal velkor utils env platform_tui platform_tui_testing
          platform_runtime platform_text velkor_test_emulator PkgConfig::SODIUM
          nlohmann_json::nlohmann_json)
