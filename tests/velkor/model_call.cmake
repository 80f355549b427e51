velkor_test(NAME velkor_model_call SOURCES ai/model_call_test.cpp
  IMPORTS model_call platform_runtime LABELS unit)
velkor_test(NAME velkor_model_call_proxy SOURCES ai/model_call_proxy_test.cpp
  IMPORTS model_call env firebase firebase_config platform_runtime velkor_test_emulator
          PkgConfig::SODIUM LABELS integration)
velkor_test(NAME velkor_model_reply_fuzz
  SOURCES ai/model_reply_fuzz.cpp ai/model_reply_fuzz_replay_test.cpp
  IMPORTS openai generic gemini model_call reply_schemas platform_runtime platform_text)
# The libFuzzer program (clang only, not built by default):
#   cmake --build <dir> --target fuzz_model_reply && <dir>/bin/fuzz_model_reply -max_total_time=60
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The families' and model_call's sources are compiled in, so the fuzzer sees their coverage.
  add_executable(fuzz_model_reply EXCLUDE_FROM_ALL ai/model_reply_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/velkor/ai/model_call.cpp ${CMAKE_SOURCE_DIR}/src/velkor/ai/openai.cpp
    ${CMAKE_SOURCE_DIR}/src/velkor/ai/generic.cpp ${CMAKE_SOURCE_DIR}/src/velkor/ai/gemini.cpp
    ${CMAKE_SOURCE_DIR}/src/velkor/ai/gemini_types.cpp)
  target_compile_options(fuzz_model_reply PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_model_reply PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(fuzz_model_reply PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_model_reply PRIVATE velkor_tools velkor_tool_support
    velkor_tool_catalog velkor_firebase velkor_env velkor_enums velkor_reply_schemas
    velkor_platform_text velkor_platform_runtime velkor_platform_schema velkor_platform_misc
    nlohmann_json::nlohmann_json)
endif()
