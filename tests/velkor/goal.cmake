# The goal record, the directives, the pipeline and its stages.
velkor_test(NAME velkor_compose_issue SOURCES goal/compose_issue_test.cpp
  IMPORTS compose_issue env utils platform_runtime platform_text nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_pipeline SOURCES goal/goal_pipeline_test.cpp
  IMPORTS goal_pipeline env utils platform_runtime platform_text platform_tui spdlog::spdlog
          fmt::fmt nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_commit SOURCES goal/commit_stage_test.cpp LABELS integration
  IMPORTS goal_pipeline platform_vcs env utils firebase_config platform_runtime
          velkor_test_emulator PkgConfig::SODIUM spdlog::spdlog fmt::fmt
          nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_outcome SOURCES goal/goal_outcome_test.cpp LABELS integration
  TIMEOUT 300 IMPORTS goal_pipeline run_goal_file env utils platform_runtime nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_check_stages SOURCES goal/check_stages_test.cpp
  IMPORTS goal_pipeline checkpoints env utils platform_runtime spdlog::spdlog fmt::fmt
          nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_prep_system SOURCES goal/prep_system_test.cpp
  IMPORTS goal_pipeline env utils platform_runtime spdlog::spdlog fmt::fmt
          nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_headline SOURCES goal/goal_headline_test.cpp
  IMPORTS goal_headline env platform_runtime nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_headline_emulator SOURCES goal/goal_headline_emulator_test.cpp
  IMPORTS goal_headline ask_model llm env utils platform_runtime velkor_test_emulator
          PkgConfig::SODIUM LABELS integration)
velkor_test(NAME velkor_whole_goal SOURCES goal/whole_goal_test.cpp LABELS integration TIMEOUT 300
  IMPORTS velkor goal_pipeline scan_codebase summarise_codebase llm model_call env utils
          firebase_config platform_tui platform_tui_testing platform_runtime velkor_test_emulator
          PkgConfig::SODIUM nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_goal_prep_system_project SOURCES goal/prep_system_project_test.cpp
  LABELS integration
  IMPORTS goal_pipeline scan_codebase summarise_codebase llm model_call env utils
          platform_runtime nlohmann_json::nlohmann_json)
