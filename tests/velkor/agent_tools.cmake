# The agent tools' tests (in ai/tools/, beside the machinery's; see tool_support.cmake).
velkor_test(NAME velkor_agent_tools
  SOURCES ai/tools/tool_catalog_test.cpp ai/tools/view_file_test.cpp ai/tools/save_file_test.cpp
          ai/tools/remove_file_test.cpp ai/tools/patch_file_test.cpp
          ai/tools/pattern_replace_test.cpp ai/tools/file_tools_undo_test.cpp
  IMPORTS tool_catalog view_file save_file remove_file patch_file pattern_replace checkpoints env
          utils platform_runtime platform_text platform_misc platform_tui)
velkor_test(NAME velkor_shell_tools SOURCES ai/tools/shell_tools_test.cpp ai/tools/shell_links_test.cpp
  IMPORTS safe_shell open_shell checkpoints env utils platform_runtime platform_text platform_tui
  LABELS integration)
velkor_test(NAME velkor_tool_registry SOURCES ai/tools/tools_test.cpp ai/tools/fetch_summaries_test.cpp
  IMPORTS tools tool_support tool_catalog fetch_summaries view_file safe_shell patch_file checkpoints
          env utils platform_runtime platform_text platform_misc platform_tui platform_store
          PkgConfig::SQLITE3
  LABELS integration)
velkor_test(NAME velkor_open_shell_app SOURCES ai/tools/open_shell_app_test.cpp
  IMPORTS open_shell velkor command_input env utils platform_tui platform_tui_testing
          platform_runtime nlohmann_json::nlohmann_json
  LABELS integration)
