# Shared helpers; one source file per helper group under utils/.
velkor_module(NAME utils
  SOURCES utils.hpp utils/shell_command.cpp utils/verbose_message.cpp
          utils/app_settings.cpp utils/commands.cpp utils/tool_arguments.cpp
          utils/path_patterns.cpp utils/codebase_tree.cpp utils/summaries.cpp utils/file_edits.cpp
          utils/directives.cpp utils/rates.cpp
          utils/goal_helpers.cpp
  IMPORTS env default_config platform_runtime platform_text platform_process nlohmann_json::nlohmann_json
          platform_misc platform_store platform_tui)
