velkor_module(NAME scan_codebase SOURCES scan_codebase.hpp scan_codebase.cpp IMPORTS llm env utils
                  platform_runtime platform_text platform_misc nlohmann_json::nlohmann_json)
