velkor_bench(NAME text SOURCES text_bench.cpp IMPORTS platform_text)
