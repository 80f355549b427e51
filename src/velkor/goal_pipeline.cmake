# The goal pipeline: its stage drivers and their shared checkpoint step.
velkor_module(NAME goal_pipeline
  SOURCES goal_pipeline.hpp goal_pipeline/stage_checkpoint.cpp goal_pipeline/stage_pick_files.cpp
          goal_pipeline/stage_question_goal.cpp goal_pipeline/stage_restate_goal.cpp
          goal_pipeline/stage_plan_solution.cpp goal_pipeline/stage_implement_goal.cpp
  IMPORTS pick_files question_goal restate_goal plan_solution implement_goal checkpoints enums env
          utils platform_runtime platform_text nlohmann_json::nlohmann_json)
