velkor_test(NAME velkor_scan_codebase SOURCES scan_codebase/scan_codebase_test.cpp
  IMPORTS scan_codebase llm utils env platform_runtime platform_text platform_misc
  LABELS integration)
