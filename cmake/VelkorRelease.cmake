# Release flags and the C/C++ runtime of the static program; the figures behind each choice are
# in docs/DEVELOPING.md under "The release program".

# -O2 over CMake's default -O3: a smaller program to map and fault in, at no cost the benches see.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_RELEASE STREQUAL "-O3 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING
        "Flags used by the ${lang} compiler during RELEASE builds." FORCE)
  endif()
endforeach()

option(VELKOR_LTO "Link-time optimisation (ThinLTO) in Release builds" OFF)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # Unused functions and data are dropped at link; the relative relocations of a position-
  # independent program are packed (DT_RELR, glibc 2.36), so the loader applies them in a few
  # loops instead of one entry each.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections LINKER:-O1 LINKER:--hash-style=gnu
                   LINKER:-z,pack-relative-relocs)
  if(VELKOR_LTO)
    # The archives hold LLVM bitcode: GNU ar indexes it through clang's own gold plugin (the
    # first plugin it would pick by itself may belong to an older LLVM that cannot read it).
    get_filename_component(_velkor_clang "${CMAKE_CXX_COMPILER}" REALPATH)
    get_filename_component(_velkor_llvm "${_velkor_clang}" DIRECTORY)
    find_file(VELKOR_LLVM_GOLD LLVMgold.so HINTS "${_velkor_llvm}/../lib" NO_DEFAULT_PATH)
    find_program(VELKOR_GNU_AR NAMES ar)
    find_program(VELKOR_GNU_RANLIB NAMES ranlib)
    if(NOT VELKOR_LLVM_GOLD OR NOT VELKOR_GNU_AR OR NOT VELKOR_GNU_RANLIB)
      message(FATAL_ERROR "VELKOR_LTO needs clang's LLVMgold.so (llvm-19-linker-tools) and GNU ar")
    endif()
    foreach(lang C CXX)
      set(CMAKE_${lang}_ARCHIVE_CREATE
          "${VELKOR_GNU_AR} --plugin ${VELKOR_LLVM_GOLD} qc <TARGET> <LINK_FLAGS> <OBJECTS>")
      set(CMAKE_${lang}_ARCHIVE_APPEND
          "${VELKOR_GNU_AR} --plugin ${VELKOR_LLVM_GOLD} q <TARGET> <LINK_FLAGS> <OBJECTS>")
      set(CMAKE_${lang}_ARCHIVE_FINISH "${VELKOR_GNU_RANLIB} --plugin ${VELKOR_LLVM_GOLD} <TARGET>")
    endforeach()
    add_compile_options(-flto=thin)
    add_link_options(-flto=thin)
  endif()
endif()

# The static program keeps only the C library shared: glibc's name service (user and host look-
# ups through nsswitch.conf) needs its shared modules, and a static glibc cannot load them.
# libstdc++ and libgcc go into the program, sparing the loader their look-up and relocations.
# It stays position-independent, so its code and data are mapped at a random address too: it
# parses model replies, HTTP, JSON, YAML and any repository's files, and the relocations that
# costs at each start are packed (above). Fully RELRO, as Debian's hardened builds are: the loader
# binds the C library's functions at start (-z now) and then makes the whole GOT read-only with
# the rest of the relocated data (-z relro), so no table of function pointers stays writable.
if(VELKOR_STATIC)
  add_compile_options(-fPIE)
  add_link_options(-static-libstdc++ -static-libgcc -pie LINKER:-z,relro LINKER:-z,now)
endif()

# The functions a start runs, as `bench/startup/run --write-order` found them, laid out together
# at the head of the code: a start then faults in a few hundred KiB of it instead of pages spread
# over all of its megabytes. Names the sources no longer have are skipped, so an old list only
# loses some of its effect.
set(VELKOR_STARTUP_ORDER "${CMAKE_SOURCE_DIR}/cmake/startup.order")
function(velkor_startup_order target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND VELKOR_LLD AND EXISTS "${VELKOR_STARTUP_ORDER}")
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${VELKOR_STARTUP_ORDER}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VELKOR_STARTUP_ORDER}")
  endif()
endfunction()
