velkor_module(NAME compose_issue SOURCES compose_issue.hpp compose_issue.cpp IMPORTS enums env utils
                  platform_runtime platform_text nlohmann_json::nlohmann_json)
