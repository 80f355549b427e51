#include "platform/runtime/memory.hpp"

#include <malloc.h>

namespace velkor::platform::runtime {

void tune_allocator() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Two arenas for all threads: glibc gives each thread an arena of its own, up to eight per
  // core, keeps up to the trim threshold free at the top of each and trims that top in none but
  // the main one, so after a scan on the worker pool every worker's arena stayed at its peak.
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace velkor::platform::runtime
