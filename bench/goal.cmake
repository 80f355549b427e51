velkor_bench(NAME goal SOURCES goal_bench.cpp
  IMPORTS compose_issue goal_pipeline platform_vcs env utils platform_runtime platform_text
          nlohmann_json::nlohmann_json)
