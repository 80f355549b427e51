velkor_bench(NAME core SOURCES core_bench.cpp
  IMPORTS logger reply_schemas platform_schema enums platform_runtime)
