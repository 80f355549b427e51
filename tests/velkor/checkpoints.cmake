velkor_test(NAME velkor_checkpoints SOURCES checkpoints/checkpoints_test.cpp
  IMPORTS checkpoints env platform_runtime platform_misc spdlog::spdlog fmt::fmt)
