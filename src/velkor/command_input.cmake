velkor_module(NAME command_input
  SOURCES command_input.hpp command_input.cpp
  IMPORTS analytics enums command_handlers env utils platform_tui platform_misc platform_text
          platform_runtime)
