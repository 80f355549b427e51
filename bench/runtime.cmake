velkor_bench(NAME runtime SOURCES runtime_bench.cpp IMPORTS platform_runtime)
