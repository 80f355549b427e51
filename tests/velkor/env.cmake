velkor_test(NAME velkor_env SOURCES env_test.cpp IMPORTS env platform_runtime)
