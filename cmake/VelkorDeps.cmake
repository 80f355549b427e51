# Outside libraries, found once for every module. With VELKOR_STATIC the program carries them:
# each links from the static archive that its Debian -dev package ships (a missing archive stops
# the configure), fmt and spdlog in their header-only forms (Debian ships them as shared libraries
# only); only the C library stays shared (see VelkorRelease.cmake).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
if(VELKOR_STATIC)
  find_path(VELKOR_FMT_INCLUDE fmt/format-inl.h REQUIRED)
  find_path(VELKOR_SPDLOG_INCLUDE spdlog/spdlog-inl.h REQUIRED)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1"
    INTERFACE_INCLUDE_DIRECTORIES "${VELKOR_FMT_INCLUDE}")
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL"
    INTERFACE_INCLUDE_DIRECTORIES "${VELKOR_SPDLOG_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "fmt::fmt;Threads::Threads")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
else()
  find_package(fmt REQUIRED CONFIG)
  find_package(spdlog REQUIRED CONFIG)
endif()
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)

# The parts of the C library that pkg-config names among a library's dependencies: they stay
# shared with it, whatever archives glibc ships.
set(VELKOR_C_RUNTIME_LIBS c m dl pthread rt util resolv)

# pkg_check_modules with an imported target; with VELKOR_STATIC the target links the archives of
# the module's `pkg-config --static` list instead of the shared libraries.
function(velkor_outside_module prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  if(NOT VELKOR_STATIC)
    return()
  endif()
  set(archives "")
  set(runtime "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST VELKOR_C_RUNTIME_LIBS)
      list(APPEND runtime ${name})
      continue()
    endif()
    find_library(VELKOR_ARCHIVE_${name} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    if(NOT VELKOR_ARCHIVE_${name})
      message(FATAL_ERROR "VELKOR_STATIC: no static archive lib${name}.a for ${module}; install "
                          "its -dev package (deps/install) or configure without VELKOR_STATIC")
    endif()
    list(APPEND archives ${VELKOR_ARCHIVE_${name}})
  endforeach()
  # One group: a module's archives may need each other in either order (libcmark-gfm.pc lists the
  # extensions after the core that they call).
  list(LENGTH archives count)
  if(count GREATER 1)
    string(REPLACE ";" "," listed "${archives}")
    set(archives "$<LINK_GROUP:RESCAN,${listed}>")
  endif()
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${archives};${runtime}"
    INTERFACE_LINK_OPTIONS "${${prefix}_STATIC_LDFLAGS_OTHER}")
endfunction()

velkor_outside_module(PCRE2 libpcre2-8)
velkor_outside_module(SODIUM libsodium)
velkor_outside_module(UTF8PROC libutf8proc)
velkor_outside_module(CMARK_GFM libcmark-gfm)
velkor_outside_module(MAGIC libmagic)
velkor_outside_module(SQLITE3 sqlite3)
velkor_outside_module(YAML_CPP yaml-cpp)
velkor_outside_module(ZLIB zlib)
if(VELKOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELKOR_BUILD_BENCH AND VELKOR_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()

# Where deps/install puts the pinned npm packages (the build reads the tiktoken ranks from there;
# the real-peer tests run firebase-tools from there). The environment variable wins, as there.
if(DEFINED ENV{VELKOR_NPM_PREFIX} AND NOT "$ENV{VELKOR_NPM_PREFIX}" STREQUAL "")
  set(_velkor_npm_default "$ENV{VELKOR_NPM_PREFIX}")
else()
  set(_velkor_npm_default "/opt/velkor-npm")
endif()
set(VELKOR_NPM_PREFIX "${_velkor_npm_default}" CACHE PATH "Where deps/install puts the pinned npm packages")
