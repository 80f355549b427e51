# The goal pipeline with its stage drivers; its sources live in goal_pipeline/, one per stage.
velkor_module(NAME goal_pipeline
  SOURCES goal_pipeline.hpp goal_pipeline/goal_pipeline.cpp
  IMPORTS enums env platform_runtime)
