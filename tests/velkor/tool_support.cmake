# The tool machinery's tests live in ai/tools/ (a CMakeLists.txt there would be added twice: by
# tests/CMakeLists.txt, since ai/ has none, and by this folder's list).
velkor_test(NAME velkor_shell_policy SOURCES ai/tools/shell_policy_test.cpp
  IMPORTS tool_support tool_catalog platform_runtime platform_text)
velkor_test(NAME velkor_tool_support
  SOURCES ai/tools/tool_caller_test.cpp ai/tools/shell_result_test.cpp ai/tools/final_response_test.cpp
  IMPORTS tool_support env utils enums platform_runtime platform_text platform_schema)
velkor_test(NAME velkor_shell_policy_fuzz
  SOURCES ai/tools/shell_policy_fuzz.cpp ai/tools/shell_policy_fuzz_replay_test.cpp
  IMPORTS tool_support platform_runtime)
# The libFuzzer program (clang only, not built by default):
#   cmake --build <dir> --target fuzz_shell_policy && <dir>/bin/fuzz_shell_policy -max_total_time=60
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The policy's sources are compiled in, so the fuzzer sees their coverage.
  add_executable(fuzz_shell_policy EXCLUDE_FROM_ALL ai/tools/shell_policy_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/velkor/ai/tools/shell_policy.cpp
    ${CMAKE_SOURCE_DIR}/src/velkor/ai/tools/sed_script.cpp)
  target_compile_options(fuzz_shell_policy PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_shell_policy PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(fuzz_shell_policy PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_shell_policy PRIVATE velkor_platform_text velkor_platform_misc
    velkor_platform_runtime
    velkor_platform_schema velkor_enums nlohmann_json::nlohmann_json)
endif()
