velkor_bench(NAME tools SOURCES tools_bench.cpp
  IMPORTS tool_support checkpoints utils env platform_runtime platform_text)
