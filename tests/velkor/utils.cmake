velkor_test(NAME velkor_utils_shell SOURCES utils/shell_command_test.cpp
  IMPORTS utils env platform_runtime platform_text LABELS integration)
velkor_test(NAME velkor_utils_codebase SOURCES utils/codebase_tree_test.cpp utils/path_patterns_test.cpp
  utils/summaries_test.cpp
  IMPORTS utils env default_config platform_store platform_runtime platform_text platform_misc)
velkor_test(NAME velkor_utils_config SOURCES utils/config_and_deltas_test.cpp
  IMPORTS utils platform_runtime)
velkor_test(NAME velkor_utils_goal_helpers SOURCES utils/goal_helpers_test.cpp
  IMPORTS utils env platform_runtime platform_text)
velkor_test(NAME velkor_utils_project_config SOURCES utils/project_config_test.cpp
  IMPORTS utils env platform_misc platform_tui platform_runtime nlohmann_json::nlohmann_json)
velkor_test(NAME velkor_utils_figures SOURCES utils/figures_test.cpp IMPORTS utils)
