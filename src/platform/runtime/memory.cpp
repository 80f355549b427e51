#include "platform/runtime/memory.hpp"

#include <malloc.h>

#include <mutex>
#include <utility>
#include <vector>

namespace velkor::platform::runtime {

void tune_allocator() noexcept {
  // Fixing the mapping threshold leaves the trim threshold at glibc's 128 KiB: freed heap
  // beyond that at the top of an arena goes back at once. The idle trim gives back the top of
  // the main arena only, and with a 64 MiB threshold the workers' arena kept 9 MiB of freed heap
  // resident after an /init; a buffer of megabytes now faults its pages in again each time, a
  // cost small beside making it.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // Two arenas for all threads: glibc gives each thread an arena of its own, up to eight per
  // core, so after a scan on the worker pool every worker's arena stayed at its peak.
  ::mallopt(M_ARENA_MAX, 2);
}

namespace {
std::mutex releases_mutex;
std::vector<std::function<void()>>& releases() {
  static auto* list = new std::vector<std::function<void()>>;  // outlives the last trim
  return *list;
}
}  // namespace

void release_when_idle(std::function<void()> release) {
  std::lock_guard lock(releases_mutex);
  releases().push_back(std::move(release));
}

void trim_memory() {
  ::malloc_trim(0);
  std::lock_guard lock(releases_mutex);
  for (const auto& release : releases()) release();
}

}  // namespace velkor::platform::runtime
