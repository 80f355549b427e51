velkor_module(NAME render_codebase
  SOURCES render_codebase.hpp render_codebase.cpp
  IMPORTS utils env platform_text nlohmann_json::nlohmann_json)
