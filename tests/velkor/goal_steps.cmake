# The goal's model steps: prompts and reply readers, and the stage drivers against the emulator.
velkor_test(NAME velkor_goal_steps
  SOURCES goal_steps/pick_files_test.cpp goal_steps/question_goal_test.cpp
          goal_steps/restate_goal_test.cpp goal_steps/plan_solution_test.cpp
          goal_steps/implement_goal_test.cpp
  IMPORTS pick_files question_goal restate_goal plan_solution implement_goal env utils
          platform_runtime platform_text)
velkor_test(NAME velkor_goal_steps_drivers SOURCES goal_steps/drivers_test.cpp
  IMPORTS goal_pipeline openai model_call enums env firebase firebase_config utils checkpoints
          platform_runtime platform_text velkor_test_emulator PkgConfig::SODIUM LABELS integration)
