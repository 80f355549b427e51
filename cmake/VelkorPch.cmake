# Precompiled headers: the standard library, nlohmann/json and (for tests) GoogleTest, parsed once
# instead of in each of some 300 files. Libraries and programs are compiled with different
# position-independence flags, so each kind reuses its own: velkor_pch_module (an object library)
# for the modules, velkor_pch_test (a program) for the test programs.
option(VELKOR_PCH "Precompile the common headers" ON)

function(velkor_use_pch target kind)
  if(NOT VELKOR_PCH)
    return()
  endif()
  set(pch velkor_pch_${kind})
  if(NOT TARGET ${pch})
    if(kind STREQUAL "test")
      add_executable(${pch} ${CMAKE_SOURCE_DIR}/cmake/pch/pch_main.cpp)
      target_link_libraries(${pch} PRIVATE nlohmann_json::nlohmann_json GTest::gmock)
      target_precompile_headers(${pch} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp)
    else()
      add_library(${pch} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
      target_link_libraries(${pch} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(${pch} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.hpp)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()
