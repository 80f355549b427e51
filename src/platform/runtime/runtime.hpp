#pragma once
// The runtime layer: event loop, tasks, futures, queues, semaphores, worker pool, error kinds.
#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/future.hpp"
#include "platform/runtime/memory.hpp"
#include "platform/runtime/signals.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/runtime/time.hpp"
