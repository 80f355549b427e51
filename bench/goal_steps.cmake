velkor_bench(NAME goal_steps SOURCES goal_steps_bench.cpp
             IMPORTS pick_files plan_solution implement_goal utils env platform_runtime)
