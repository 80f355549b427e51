#pragma once
// The summaries database and the job that keeps it current: one writer task per run, fed through
// a queue of events, is the only code that writes the store.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::summarise_codebase {

using Json = nlohmann::ordered_json;

// Attempts to open the store, and the seconds between two attempts.
inline constexpr int DB_WRITER_SHELVE_OPEN_RETRIES = 3;
inline constexpr double DB_WRITER_SHELVE_OPEN_RETRY_DELAY = 1.0;

namespace detail {

// The run's event queue. Events are objects: {"type": "update", "rel_path", "entry"},
// {"type": "delete", "rel_path"} and {"type": "stop"}.
using EventQueue = platform::runtime::Queue<Json>;

// The most events handled in one transaction.
inline constexpr std::size_t WRITER_BATCH = 256;

struct WriterOptions {
  int retries = DB_WRITER_SHELVE_OPEN_RETRIES;
  double retry_delay = DB_WRITER_SHELVE_OPEN_RETRY_DELAY;
  // Set once the store is open (never when every attempt failed).
  platform::runtime::Event* opened = nullptr;
};

// The writer task. Opens the store at `db_path` (3 attempts, 1.0 s apart; then the queue is
// drained and the task ends with RuntimeError "DB Writer: Failed to open shelve DB at ... after 3
// attempts: ...") and serves events until "stop". The events already waiting are taken with the
// one awaited, up to WRITER_BATCH and never past a "stop", and written in one transaction on the
// worker pool, each under its own savepoint; every taken event is marked done once, on the loop.
// A failed commit escapes the serving loop: the store is closed, the rest of the queue is
// discarded, and the writer ends without error. However it ends, the queue is shut down, so
// join() never waits for events nobody will take.
platform::runtime::Async<void> db_writer(EventQueue& queue, std::string db_path,
                                         WriterOptions options = {});

}  // namespace detail
}  // namespace velkor::summarise_codebase
