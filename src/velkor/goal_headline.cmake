velkor_module(NAME goal_headline SOURCES goal_headline.hpp goal_headline.cpp IMPORTS ask_model enums
                  llm env utils platform_runtime platform_text platform_misc
                      nlohmann_json::nlohmann_json)
