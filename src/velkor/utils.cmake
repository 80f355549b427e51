# Shared helpers; one source file per helper group under utils/.
velkor_module(NAME utils
  SOURCES utils.hpp utils/shell_command.cpp utils/verbose_message.cpp
          utils/app_settings.cpp utils/commands.cpp utils/tool_arguments.cpp
  IMPORTS env platform_runtime platform_text platform_process nlohmann_json::nlohmann_json
          platform_misc)
