# A program of its own: its counting allocator must not reach the machinery's bench_tools.
velkor_bench(NAME agent_tools SOURCES agent_tools_bench.cpp
  IMPORTS view_file pattern_replace checkpoints env utils platform_runtime platform_text)
