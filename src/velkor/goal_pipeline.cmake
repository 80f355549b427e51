# The goal pipeline with its stage drivers; its sources live in goal_pipeline/, one per stage.
velkor_module(NAME goal_pipeline
  SOURCES goal_pipeline.hpp goal_pipeline/goal_pipeline.cpp goal_pipeline/prep_system.cpp
          goal_pipeline/check_stages.cpp goal_pipeline/commit_stage.cpp
          goal_pipeline/stage_pick_files.cpp goal_pipeline/stage_question_goal.cpp
          goal_pipeline/stage_restate_goal.cpp
          goal_pipeline/stage_plan_solution.cpp goal_pipeline/stage_implement_goal.cpp
  IMPORTS pick_files question_goal restate_goal plan_solution implement_goal analytics balance build_check checkpoints compose_issue enums goal_headline lint_check
          repair_tests summarise_codebase scan_codebase prepare_codebase env utils platform_runtime platform_text platform_tui
          platform_misc platform_vcs nlohmann_json::nlohmann_json)
