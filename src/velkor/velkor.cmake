velkor_module(NAME velkor
  SOURCES velkor.hpp velkor.cpp velkor_transcript.cpp
  IMPORTS analytics checkpoints command_input enums firebase index_readme logger run_goal_file
          update_check env utils tips new_features platform_tui platform_tui_testing platform_misc
          platform_net platform_process platform_runtime platform_text nlohmann_json::nlohmann_json
          Boost::headers)
