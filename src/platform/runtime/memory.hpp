#pragma once

#include <functional>

namespace velkor::platform::runtime {

// Fixes glibc's allocation thresholds for a long session that handles buffers of many megabytes
// (shell captures, file contents, sealed payloads): blocks of 16 MiB and more are mapped and go
// back to the system when freed, and no more than 128 KiB of freed heap stays at the top of an
// arena, so a large buffer holds no resident memory for the rest of the session. Left to itself,
// glibc raises the mapping threshold after the first large free and keeps such blocks resident.
// All threads share two arenas, so that freed heap is bounded for the process, not per thread.
// Call once at start, before threads are started.
void tune_allocator() noexcept;

// Adds `release` to the idle trim, which runs once the last idle worker has left, a second after
// the pool last ran a job: for memory that its owner can have back on demand, such as the resident
// pages of a read-only file mapping. Kept for the life of the process, so `release` touches only
// what lives as long; it must not throw.
void release_when_idle(std::function<void()> release);

// The idle trim: the allocator's free memory goes back to the system, then every release above.
// Also for a job that has just freed most of what it built and builds what it keeps next: the
// trim merges the free memory first, so what comes next is cut from it in a row.
void trim_memory();

}  // namespace velkor::platform::runtime
