#pragma once

namespace velkor::platform::runtime {

// Fixes glibc's allocation thresholds for a long session that handles buffers of many megabytes
// (shell captures, file contents, sealed payloads): blocks of 16 MiB and more are mapped and go
// back to the system when freed, while up to 64 MiB of freed heap stays for reuse, so a large
// buffer costs neither a page fault per page on every call nor resident memory for the rest of
// the session. Left to itself, glibc raises the mapping threshold after the first large free and
// keeps such blocks resident. All threads share two arenas, so that freed heap is bounded for
// the process, not per thread. Call once at start, before threads are started.
void tune_allocator() noexcept;

}  // namespace velkor::platform::runtime
