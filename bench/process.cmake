velkor_bench(NAME process SOURCES process_bench.cpp IMPORTS platform_process platform_runtime)
