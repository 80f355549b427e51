velkor_module(NAME prepare_codebase SOURCES prepare_codebase.hpp prepare_codebase.cpp IMPORTS
                  analytics balance scan_codebase summarise_codebase write_default_config env utils
                      platform_runtime platform_text platform_misc)
