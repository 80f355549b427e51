velkor_bench(NAME goal_steps SOURCES goal_steps_bench.cpp
             IMPORTS pick_files plan_solution implement_goal goal_pipeline utils env
                     platform_runtime velkor_test_emulator PkgConfig::SODIUM)
