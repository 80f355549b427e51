#include "platform/runtime/memory.hpp"

#include <malloc.h>

namespace velkor::platform::runtime {

void tune_allocator() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace velkor::platform::runtime
