velkor_bench(NAME codebase SOURCES codebase_bench.cpp
  IMPORTS scan_codebase summarise_codebase render_codebase utils env llm platform_store
          platform_runtime platform_text platform_misc platform_tokens platform_tui
  SMOKE_ARGS --benchmark_filter=-UsrInclude)
