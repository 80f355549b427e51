# velkor_module(NAME <name> SOURCES <files...> IMPORTS <modules and outside targets...>)
#   Declares library target velkor_<name>. IMPORTS names either other modules (plain names, e.g.
#   platform_runtime) or outside targets (names with "::", e.g. Boost::headers). A module may include
#   only headers of the modules it imports, and imports only modules whose headers it includes; the
#   layout check in CTest enforces both.
# velkor_test(NAME <name> SOURCES <files...> [IMPORTS ...] [LABELS ...] [ENVIRONMENT ...])
#   Builds a GoogleTest binary and registers each of its tests with CTest.

set_property(GLOBAL PROPERTY VELKOR_MODULES "")

function(_velkor_resolve_imports out)
  set(result "")
  foreach(imp IN LISTS ARGN)
    if(imp MATCHES "::" OR imp MATCHES "^velkor_" OR imp STREQUAL "Threads::Threads")
      list(APPEND result ${imp})
    else()
      list(APPEND result velkor_${imp})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(velkor_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;IMPORTS" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "velkor_module: NAME is required")
  endif()
  set(target velkor_${M_NAME})
  set(compiled "")
  foreach(src IN LISTS M_SOURCES)
    if(src MATCHES "\\.(cpp|cc|c)$")
      list(APPEND compiled ${src})
    endif()
  endforeach()
  _velkor_resolve_imports(libs ${M_IMPORTS})
  if(compiled)
    add_library(${target} ${M_SOURCES})
    velkor_use_pch(${target} module)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${libs})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target})
  else()
    add_library(${target} INTERFACE ${M_SOURCES})
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${libs})
  endif()
  if(NOT VELKOR_STATIC AND compiled)
    install(TARGETS ${target} LIBRARY DESTINATION ${VELKOR_LIBDIR})
  endif()
  # Manifest line for the layout check: name|dir|sources|imports
  set(abs_sources "")
  foreach(src IN LISTS M_SOURCES)
    get_filename_component(a ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND abs_sources ${a})
  endforeach()
  string(REPLACE ";" "," s "${abs_sources}")
  string(REPLACE ";" "," i "${M_IMPORTS}")
  set_property(GLOBAL APPEND PROPERTY VELKOR_MODULES "${M_NAME}|${s}|${i}")
endfunction()

function(velkor_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;IMPORTS;LABELS;ENVIRONMENT" ${ARGN})
  set(target test_${T_NAME})
  _velkor_resolve_imports(libs ${T_IMPORTS})
  add_executable(${target} ${T_SOURCES})
  velkor_use_pch(${target} test)
  target_link_libraries(${target} PRIVATE ${libs} velkor_test_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # VELKOR_SOURCE_DIR and VELKOR_BINARY_DIR come from the test main; gtest_discover_tests keeps
  # only the first entry of a list, so pass at most one extra variable here.
  set(env "VELKOR_TEST=1" ${T_ENVIRONMENT})
  list(LENGTH env env_count)
  if(env_count GREATER 2)
    message(FATAL_ERROR "velkor_test(${T_NAME}): at most one ENVIRONMENT entry is supported")
  endif()
  list(GET env -1 env)
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

function(velkor_write_layout_manifest)
  get_property(mods GLOBAL PROPERTY VELKOR_MODULES)
  string(REPLACE ";" "\n" text "${mods}")
  file(WRITE ${CMAKE_BINARY_DIR}/velkor-layout.txt "${text}\n")
  # The layer folders, lowest first, one a line.
  get_property(layers GLOBAL PROPERTY VELKOR_LAYERS)
  string(REPLACE ";" "\n" text "${layers}")
  file(WRITE ${CMAKE_BINARY_DIR}/velkor-layers.txt "${text}\n")
endfunction()

# velkor_bench(NAME <name> SOURCES <files...> IMPORTS ... [SMOKE_ARGS ...] [NO_SMOKE])
#   A Google Benchmark program bench_<name>; the `velkor-bench` target builds them all and the
#   `make bench` command runs them. Each also gets the ctest bench_<name>_smoke (label `bench`,
#   left out of `ctest -LE bench`): one short pass with VELKOR_BENCH_SMOKE=1, which shrinks the
#   fixtures, and SMOKE_ARGS after the default arguments. NO_SMOKE: the caller declares its own.
function(velkor_bench)
  cmake_parse_arguments(B "NO_SMOKE" "NAME" "SOURCES;IMPORTS;SMOKE_ARGS" ${ARGN})
  _velkor_resolve_imports(libs ${B_IMPORTS})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${libs} benchmark::benchmark)
  target_include_directories(bench_${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY VELKOR_BENCHES bench_${B_NAME})
  if(NOT B_NO_SMOKE)
    add_test(NAME bench_${B_NAME}_smoke
      COMMAND bench_${B_NAME} --benchmark_min_time=0.001 ${B_SMOKE_ARGS})
    set_tests_properties(bench_${B_NAME}_smoke PROPERTIES LABELS bench TIMEOUT 600
      ENVIRONMENT VELKOR_BENCH_SMOKE=1)
  endif()
endfunction()
