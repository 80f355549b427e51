#pragma once
// A benchmark main that sets the allocator up as velkor's main() does, so figures of large
// buffers are those of the program rather than of glibc's defaults.
#include <benchmark/benchmark.h>

#include "platform/runtime/memory.hpp"

#define VELKOR_BENCHMARK_MAIN()                  \
  int main(int argc, char** argv) {              \
    velkor::platform::runtime::tune_allocator(); \
    benchmark::Initialize(&argc, argv);          \
    benchmark::RunSpecifiedBenchmarks();         \
    benchmark::Shutdown();                       \
    return 0;                                    \
  }
