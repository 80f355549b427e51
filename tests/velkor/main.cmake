velkor_test(NAME velkor_main SOURCES main/main_test.cpp IMPORTS main env nlohmann_json::nlohmann_json)
