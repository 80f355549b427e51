velkor_test(NAME velkor_utils_shell SOURCES utils/shell_command_test.cpp
  IMPORTS utils env platform_runtime platform_text LABELS integration)
