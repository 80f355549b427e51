velkor_test(NAME velkor_render_codebase SOURCES render_codebase_test.cpp
  IMPORTS render_codebase utils env platform_runtime platform_text)
