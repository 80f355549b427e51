// The summaries database's writer task.

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/store/store.hpp"
#include "platform/text/text.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::summarise_codebase::detail {
namespace {

namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
using platform::store::KvStore;

// What handling one event gave, logged on the loop in event order.
struct Outcome {
  enum class Kind { UPDATED, DELETED, NOT_FOUND, UNKNOWN, FAILED, STOP } kind;
  std::string rel_path;
  std::string type;
  std::exception_ptr error;
};

const Json& require(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) throw runtime::KeyError(text::repr(key));
  return *it;
}

std::string key_text(const Json& v) {
  if (!v.is_string()) throw runtime::ValueError("rel_path must be a text, not " + text::py_str(v));
  return v.get<std::string>();
}

Outcome handle_one(KvStore& db, const Json& event) {
  if (!event.is_object())
    throw runtime::RuntimeError("'" + text::python_type_name(event) +
                                "' object has no attribute 'get'");
  const Json type = event.contains("type") ? event["type"] : Json(nullptr);
  if (type == "update") {
    std::string key = key_text(require(event, "rel_path"));
    // Readers rely on every stored value being an entry: anything else fails this event alone.
    const Json entry = require(event, "entry").get<env::SummaryEntry>();
    db.put(key, entry);
    return {Outcome::Kind::UPDATED, std::move(key), {}, nullptr};
  }
  if (type == "delete") {
    std::string key = key_text(require(event, "rel_path"));
    bool removed = db.remove(key);
    return {
        removed ? Outcome::Kind::DELETED : Outcome::Kind::NOT_FOUND, std::move(key), {}, nullptr};
  }
  return {Outcome::Kind::UNKNOWN, {}, text::py_str(type), nullptr};
}

bool is_stop(const Json& event) {
  return event.is_object() && event.contains("type") && event["type"] == "stop";
}

// One transaction over the events before a "stop"; runs on the worker pool.
std::vector<Outcome> write_batch(KvStore& db, const std::vector<Json>& events) {
  std::vector<Outcome> out;
  out.reserve(events.size());
  db.begin();
  try {
    for (const auto& event : events) {
      if (is_stop(event)) {
        out.push_back({Outcome::Kind::STOP, {}, {}, nullptr});
        break;
      }
      db.savepoint();
      try {
        out.push_back(handle_one(db, event));
        db.release_savepoint();
      } catch (const std::exception&) {
        out.push_back({Outcome::Kind::FAILED, {}, {}, std::current_exception()});
        db.rollback_to_savepoint();
      }
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  return out;
}

void log_outcome(const Outcome& o, const Json& event) {
  switch (o.kind) {
    case Outcome::Kind::UPDATED:
      logging::debug("DB Writer: Updated {} in shelve.", o.rel_path);
      break;
    case Outcome::Kind::DELETED:
      logging::debug("DB Writer: Deleted {} from shelve.", o.rel_path);
      break;
    case Outcome::Kind::NOT_FOUND:
      logging::debug("DB Writer: Key {} not found in shelve for deletion.", o.rel_path);
      break;
    case Outcome::Kind::UNKNOWN:
      logging::warning("DB Writer: Unknown event type received: {}", o.type);
      break;
    case Outcome::Kind::FAILED: {
      std::string what;
      try {
        std::rethrow_exception(o.error);
      } catch (const std::exception& e) {
        what = e.what();
      }
      logging::log_exception(logging::Level::ERROR, o.error,
                             "DB Writer: Error processing DB event {}: {}", text::py_str(event),
                             what);
      break;
    }
    case Outcome::Kind::STOP:
      break;
  }
}

// Closes the store on the pool: the close may checkpoint the journal.
runtime::Async<void> close_store(std::shared_ptr<KvStore>& db) {
  if (!db) co_return;
  auto held = std::move(db);
  co_await runtime::to_thread_waiting([held] { held->close(); });
}

// Shuts the queue down when the writer ends, however it ends.
struct ShutDownOnExit {
  EventQueue& queue;
  ~ShutDownOnExit() { queue.shutdown(); }
};

// Opens the store, retrying. After the last failed attempt the queued events are drained and
// discarded and a RuntimeError caused by the failure thrown; null when no attempt was allowed.
runtime::Async<std::shared_ptr<KvStore>> open_store(EventQueue& queue, const std::string& db_path,
                                                    const WriterOptions& options) {
  for (int attempt = 1; attempt <= options.retries; ++attempt) {
    std::exception_ptr failure;
    std::string what;
    try {
      auto db = co_await runtime::to_thread_waiting([db_path] {
        return std::make_shared<KvStore>(
            KvStore::open_writer(utils::store_place(db_path, "write")));
      });
      logging::info("DB Writer: Opened shelve DB at {}", db_path);
      co_return db;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      what = e.what();
    }
    if (attempt < options.retries) {
      logging::warning(
          "DB Writer: Attempt {} to open shelve DB at {} failed: {}. Retrying in {} "
          "seconds.",
          attempt, db_path, what, text::float_repr(options.retry_delay));
      co_await runtime::sleep(options.retry_delay);
      continue;
    }
    const std::string message = "DB Writer: Failed to open shelve DB at " + db_path + " after " +
                                std::to_string(attempt) + " attempts: " + what +
                                ". Draining and discarding queued events.";
    logging::error("{}", message);
    while (queue.get_nowait()) queue.task_done();
    runtime::RuntimeError error(message);
    error.set_cause(failure);
    throw error;
  }
  co_return nullptr;
}

// One awaited event, then what is already queued, up to WRITER_BATCH events or a stop event.
runtime::Async<std::vector<Json>> next_batch(EventQueue& queue) {
  std::vector<Json> events;
  events.push_back(co_await queue.get());
  while (events.size() < WRITER_BATCH && !is_stop(events.back())) {
    auto more = queue.get_nowait();
    if (!more) break;
    events.push_back(std::move(*more));
  }
  co_return events;
}

void note_failure(WriterLedger* ledger, const std::exception_ptr& error) {
  if (ledger != nullptr && ledger->first_error.empty())
    ledger->first_error = runtime::error_text(error);
}

// Writes a batch in a worker, logs each outcome and marks every event done, also when the write
// failed or was cancelled (whose exception then passes on). True when the batch held the stop.
runtime::Async<bool> write_one_batch(EventQueue& queue, const std::shared_ptr<KvStore>& db,
                                     const std::vector<Json>& events, WriterLedger* ledger) {
  std::vector<Outcome> outcomes;
  std::exception_ptr failure;
  bool batch_cancelled = false;
  try {
    outcomes =
        co_await runtime::to_thread_waiting([db, &events] { return write_batch(*db, events); });
  } catch (const runtime::Cancelled&) {
    batch_cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  bool stop = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i < outcomes.size()) {
      if (outcomes[i].kind == Outcome::Kind::STOP) {
        logging::info("DB Writer: Stop event received, closing DB.");
        stop = true;
      } else {
        log_outcome(outcomes[i], events[i]);
        // The outcomes come only from a committed transaction.
        if (ledger != nullptr && outcomes[i].kind == Outcome::Kind::UPDATED)
          ledger->stored.insert(outcomes[i].rel_path);
        if (outcomes[i].kind == Outcome::Kind::FAILED) note_failure(ledger, outcomes[i].error);
      }
    }
    queue.task_done();
  }
  if (batch_cancelled) throw runtime::Cancelled();
  if (failure) {
    note_failure(ledger, failure);
    std::rethrow_exception(failure);
  }
  co_return stop;
}

// After an error that ended the serving: logs it and discards what is still queued.
void discard_after_failure(EventQueue& queue, const std::exception_ptr& escaped,
                           const std::string& db_path) {
  std::string what;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  logging::log_exception(logging::Level::ERROR, escaped,
                         "DB Writer: Unhandled exception during DB operation at {}: {}", db_path,
                         what);
  while (auto event = queue.get_nowait()) {
    logging::warning("DB Writer: Discarding unprocessed event due to error: {}",
                     text::py_str(*event));
    queue.task_done();
  }
}

}  // namespace

runtime::Async<void> db_writer(EventQueue& queue, std::string db_path, WriterOptions options) {
  ShutDownOnExit shut_down{queue};
  std::shared_ptr<KvStore> db = co_await open_store(queue, db_path, options);
  if (!db) co_return;  // no attempt was allowed
  if (options.opened != nullptr) options.opened->set();

  std::exception_ptr escaped;
  bool cancelled = false;
  try {
    while (true) {
      const std::vector<Json> events = co_await next_batch(queue);
      if (co_await write_one_batch(queue, db, events, options.ledger)) break;
    }
  } catch (const runtime::Cancelled&) {
    cancelled = true;
  } catch (...) {
    escaped = std::current_exception();
  }
  co_await close_store(db);
  if (cancelled) throw runtime::Cancelled();
  if (escaped) discard_after_failure(queue, escaped, db_path);
}

}  // namespace velkor::summarise_codebase::detail
