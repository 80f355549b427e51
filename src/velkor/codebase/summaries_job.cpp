// The summaries job: one run brings the store up to date with the latest scan.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/memory.hpp"
#include "platform/store/store.hpp"
#include "platform/text/text.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::summarise_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

using SummaryTask = rt::Task<std::vector<Json>>;

// The bounded wait for the writer when a run fails or is cancelled.
constexpr double WRITER_STOP_TIMEOUT = 10.0;

Json stop_event() {
  return Json{{"type", "stop"}};
}

// Creates the store's own folder when it is missing; never the folders above it.
void make_store_folder(const fs::path& db_path) {
  const fs::path parent = db_path.parent_path();
  if (::mkdir(parent.c_str(), 0777) == 0) return;
  const int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw rt::FileError(err == EEXIST ? ENOTDIR : err, parent.string());
}

std::string padded(std::size_t value, std::size_t width) {
  return fmt::format("{:0{}}", value, width);
}

std::size_t digits(std::size_t value) {
  return std::to_string(value).size();
}

// Reports each task's end, however it ends, on the run's completion queue: handling follows
// completion order without re-waiting on every pending task.
Async<std::vector<Json>> reporting(rt::Queue<std::size_t>& finished, std::size_t index,
                                   Async<std::vector<Json>> body) {
  struct Report {
    rt::Queue<std::size_t>& queue;
    std::size_t index;
    ~Report() { queue.put_nowait(index); }
  } report{finished, index};
  co_return co_await std::move(body);
}

// Everything one run started that must end before the run does.
struct RunState {
  detail::EventQueue db_queue;
  rt::Event opened;
  detail::WriterLedger ledger;  // what the writer committed, and the run's first failure
  std::optional<rt::Task<void>> writer;
  std::optional<rt::Task<void>> open_waiter;
  rt::Queue<std::size_t> finished;  // before the tasks, which report to it
  std::vector<SummaryTask> tasks;

  // Cancels the summary tasks still running and waits until each has ended.
  Async<void> stop_tasks() {
    for (auto& task : tasks)
      if (task.valid() && !task.done()) task.cancel();
    for (auto& task : tasks) {
      if (!task.valid()) continue;  // its result already taken
      try {
        co_await task.join();
      } catch (...) {
        // Their results are no longer wanted: a cancelled or failed task is dropped.
      }
    }
    tasks.clear();
    if (open_waiter) {
      open_waiter->cancel();
      try {
        co_await open_waiter->join();
      } catch (...) {
      }
      open_waiter.reset();
    }
  }
};

// Waits until the writer has opened the store (or ended): no paid work for a store that cannot
// be written. A failed open's error comes out here.
Async<void> wait_for_store_open(RunState& run) {
  run.open_waiter = rt::spawn(run.opened.wait());
  co_await rt::first_finished(std::vector<rt::Task<void>>{*run.open_waiter, *run.writer});
  run.open_waiter->cancel();
  try {
    co_await run.open_waiter->join();
  } catch (const rt::Cancelled&) {
  }
  run.open_waiter.reset();
  if (run.writer->done()) co_await run.writer->join();  // the failed open's error
}

// The summaries accepted so far: each goes to the writer as it comes and is not kept, so a pass
// holds no more summaries than its calls in flight and the writer's queue.
struct Progress {
  env::App& app;
  RunState& run;
  // The stored checksums, with the selection's fresh ones for the files it listed.
  std::shared_ptr<env::SummariesMap> summaries;
  const std::unordered_set<std::string>& target_files;
  std::size_t total;
  std::size_t num_width;
  std::unordered_set<std::string> done;  // the files with a new summary

  // Stores one accepted record under `rel_path` and sends it to the writer.
  Async<void> store(const std::string& rel_path, Json record) {
    const auto lines =
        co_await rt::to_thread([rel_path] { return detail::get_num_lines(rel_path); });
    record.erase("num_lines");
    record["num_lines"] = lines ? Json(*lines) : Json(nullptr);
    // The entry's JSON form built directly: a SummaryEntry would encode the record only for
    // to_json to decode it again.
    Json entry = env::SummaryEntry((*summaries)[rel_path].checksum, std::nullopt);
    entry["data"] = std::move(record);
    run.db_queue.put_nowait(
        Json{{"type", "update"}, {"rel_path", rel_path}, {"entry", std::move(entry)}});
  }

  std::string counter() const {
    return "[" + padded(done.size(), num_width) + "/" + padded(total, num_width) + "]";
  }

  // The first failure of the run is the one the figures name.
  void note_failure(const std::string& what) {
    if (run.ledger.first_error.empty()) run.ledger.first_error = what;
  }

  // The records one group's call returned: each names its file, which must be a target not
  // summarised yet.
  Async<void> accept_group(const std::vector<Json>& records) {
    for (const Json& record : records) {
      if (!record.is_object())
        throw rt::RuntimeError("'" + text::python_type_name(record) +
                               "' object has no attribute 'get'");
      const auto fp = record.find("filepath");
      if (fp == record.end() || !fp->is_string() || fp->get<std::string>().empty()) {
        logging::debug("summarise_codebase: summary missing 'filepath', skipping.");
        continue;
      }
      const std::string rel_path = fp->get<std::string>();
      if (!target_files.contains(rel_path)) {
        logging::debug("summarise_codebase: Ignoring summary for non-target file: {}", rel_path);
        continue;
      }
      if (done.contains(rel_path)) {
        logging::debug("summarise_codebase: Duplicate summary received for {}, skipping.",
                       rel_path);
        continue;
      }
      done.insert(rel_path);
      co_await store(rel_path, record);
      app.print(counter() + " Analysed: " + rel_path, "default");
    }
  }

  // What the retry of one file returned: its first record, when the file still wants one.
  Async<void> accept_retry(const std::string& rel_path, const std::vector<Json>& result) {
    if (result.empty()) {
      const std::string line = "No summary returned for " + rel_path + " on retry.";
      logging::warning("{}", line);
      note_failure(line);
      co_return;
    }
    const Json& record = result.front();
    if (!target_files.contains(rel_path)) {
      logging::debug("summarise_codebase: Ignoring retry summary for non-target file: {}",
                     rel_path);
      co_return;
    }
    if (done.contains(rel_path)) {
      logging::debug("summarise_codebase: Duplicate retry summary for {}, skipping.", rel_path);
      co_return;
    }
    if (!record.is_object())
      throw rt::RuntimeError("'" + text::python_type_name(record) +
                             "' object does not support item assignment");
    co_await store(rel_path, record);
    done.insert(rel_path);
    app.print(counter() + " Analysed (retry): " + rel_path, "default");
  }
};

// The result of the ended task `index`, whose handle is then let go: a task keeps its result for
// as long as it is held, and a pass of thousands of calls would otherwise hold every answer to
// its end.
Async<std::vector<Json>> take_result(RunState& run, std::size_t index) {
  SummaryTask task = std::exchange(run.tasks[index], SummaryTask{});
  co_return co_await task.join();
}

// The indexes of the tasks that ended since the last call: at least one.
Async<std::vector<std::size_t>> next_finished(RunState& run) {
  std::vector<std::size_t> ready{co_await run.finished.get()};
  while (auto more = run.finished.get_nowait()) ready.push_back(*more);
  co_return ready;
}

// Summary tasks that have started and not finished, at most: a task reads its files' text and
// holds it while it waits for a model permit, so starting them all at once would hold a whole
// tree's contents (several times over, as prompts) for as long as the pass runs. Twice the
// permits keeps every permit busy.
constexpr std::size_t TASKS_IN_FLIGHT = 2 * static_cast<std::size_t>(env::MAX_AI_WORKERS);

// Starts the pass's tasks in order as earlier ones finish; task i reports index i.
class TaskStarter {
 public:
  TaskStarter(RunState& run, std::size_t total,
              std::function<Async<std::vector<Json>>(std::size_t)> make)
      : run_(run), total_(total), make_(std::move(make)) {
    top_up();
  }
  bool all_finished() const { return finished_ == total_; }
  void finished() {
    ++finished_;
    top_up();
  }

 private:
  void top_up() {
    while (run_.tasks.size() < total_ && run_.tasks.size() - finished_ < TASKS_IN_FLIGHT) {
      const std::size_t i = run_.tasks.size();
      run_.tasks.push_back(rt::spawn(reporting(run_.finished, i, make_(i))));
    }
  }
  RunState& run_;
  std::size_t total_;
  std::size_t finished_ = 0;
  std::function<Async<std::vector<Json>>(std::size_t)> make_;
};

// One summarising call per group; a group whose call or records fail is logged and left for
// the retry pass.
Async<void> batch_pass(Progress& progress, const std::vector<FileRecord>& files_to_summarise,
                       Semaphore& semaphore) {
  RunState& run = progress.run;
  const auto groups = group_files(files_to_summarise, env::FILE_BATCH_TOKEN_LIMIT);
  progress.app.print(
      "\nNew/modified files to index and analyse: " + std::to_string(progress.total) + "\n",
      "bold");
  TaskStarter starter(run, groups.size(),
                      [&](std::size_t i) { return summarise_group(groups[i], semaphore); });
  while (!starter.all_finished()) {
    for (const std::size_t index : co_await next_finished(run)) {
      starter.finished();
      const FileGroup& group = groups[index];
      try {
        const std::vector<Json> records = co_await take_result(run, index);
        co_await progress.accept_group(records);
      } catch (const std::exception& e) {
        std::vector<std::string> paths;
        for (const auto& record : group) paths.push_back(record.rel_path);
        logging::log_exception(logging::Level::ERROR, std::current_exception(),
                               "Exception processing group with files {}: {}", text::repr(paths),
                               e.what());
        progress.note_failure(e.what());
      }
    }
  }
  run.tasks.clear();
}

// One call per file the batch pass left without a summary.
Async<void> retry_pass(Progress& progress, const std::vector<FileRecord>& files_to_summarise,
                       Semaphore& semaphore) {
  RunState& run = progress.run;
  std::vector<std::string> missing_files;
  for (const auto& record : files_to_summarise)
    if (!progress.done.contains(record.rel_path)) missing_files.push_back(record.rel_path);
  if (missing_files.empty()) co_return;
  progress.app.print("\nRetrying analysis for " + std::to_string(missing_files.size()) +
                         " initially missed file(s)...\n",
                     "bold");
  TaskStarter starter(run, missing_files.size(),
                      [&](std::size_t i) { return summarise_file(missing_files[i], semaphore); });
  while (!starter.all_finished()) {
    for (const std::size_t index : co_await next_finished(run)) {
      starter.finished();
      const std::string& rel_path = missing_files[index];
      try {
        const std::vector<Json> result = co_await take_result(run, index);
        co_await progress.accept_retry(rel_path, result);
      } catch (const std::exception& e) {
        logging::log_exception(logging::Level::ERROR, std::current_exception(),
                               "Exception summarising file {} on retry: {}", rel_path, e.what());
        progress.note_failure(e.what());
      }
    }
  }
  run.tasks.clear();
}

// The stored and mapped summaries of files the scan no longer has. A store that cannot be read
// only loses its own stale keys.
Async<std::set<std::string>> stale_entries(const fs::path& summaries_file_path,
                                           const std::unordered_set<std::string>& all_files,
                                           const env::SummariesMap& summaries) {
  std::set<std::string> to_delete;
  const std::string db_text = summaries_file_path.string();
  try {
    if (platform::misc::is_regular_file(summaries_file_path)) {
      const auto stored = co_await rt::to_thread([db_text] {
        return platform::store::KvStore::open_reader(utils::store_place(db_text, "read")).keys();
      });
      for (const auto& key : stored)
        if (!all_files.contains(key)) to_delete.insert(key);
    } else {
      logging::info("Shelve file {} not found for reading keys, assuming empty.", db_text);
    }
  } catch (const std::exception& e) {
    logging::error("Could not read keys from shelve file {} for cleanup: {}", db_text, e.what());
  }
  for (const auto& [key, entry] : summaries)
    if (!all_files.contains(key)) to_delete.insert(key);
  co_return to_delete;
}

// After a cancellation: the tasks stopped, the writer given a bounded time to drain, then ended.
Async<void> stop_after_cancel(RunState& run) {
  co_await run.stop_tasks();
  if (run.writer && !run.writer->done()) {
    run.db_queue.put_nowait(stop_event());
    try {
      co_await rt::wait_for(run.db_queue.join(), WRITER_STOP_TIMEOUT);
    } catch (const std::exception&) {
    }
    if (!run.writer->done()) run.writer->cancel();
    try {
      co_await run.writer->join();
    } catch (...) {
    }
  }
}

// After a failure: the same, saying what is lost along the way.
Async<void> stop_after_failure(RunState& run) {
  co_await run.stop_tasks();
  if (!run.writer || run.writer->done()) co_return;
  logging::error("An error occurred in summarise_codebase. Attempting to stop DB writer.");
  if (!run.db_queue.empty())
    logging::warning("DB queue has {} items. Attempting to process before stopping writer.",
                     run.db_queue.size());
  run.db_queue.put_nowait(stop_event());
  try {
    co_await rt::wait_for(run.db_queue.join(), WRITER_STOP_TIMEOUT);
  } catch (const rt::TimeoutError&) {
    logging::error("Timeout waiting for DB queue to drain. Some DB operations might be lost.");
  }
  if (run.writer->done()) co_return;
  run.writer->cancel();
  std::exception_ptr writer_error;
  bool writer_cancelled = false;
  try {
    co_await run.writer->join();
  } catch (const rt::Cancelled&) {
    writer_cancelled = true;
  } catch (...) {
    writer_error = std::current_exception();
  }
  if (writer_cancelled) logging::info("DB writer task was cancelled.");
  if (writer_error)
    logging::log_exception(logging::Level::ERROR, writer_error,
                           "DB writer task raised an exception during forced shutdown: {}",
                           rt::error_text(writer_error));
}

// The batch pass, then the retry pass, over the selected files once the store is open.
Async<void> summarise_selected(env::App& app, RunState& run,
                               const std::shared_ptr<env::SummariesMap>& codebase_summaries,
                               const std::vector<FileRecord>& files_to_summarise,
                               const std::unordered_set<std::string>& target_files,
                               Semaphore& semaphore) {
  const std::size_t total_to_summarise = files_to_summarise.size();
  if (total_to_summarise == 0) co_return;
  co_await wait_for_store_open(run);
  Progress progress{
      app, run, codebase_summaries, target_files, total_to_summarise, digits(total_to_summarise),
      {}};
  co_await batch_pass(progress, files_to_summarise, semaphore);
  co_await retry_pass(progress, files_to_summarise, semaphore);
}

// True when `key` lies below the folder `rel` ("" the root).
bool below(const std::string& key, const std::string& rel) {
  return rel.empty() || key == rel || (key.starts_with(rel) && key[rel.size()] == '/');
}

// A folder the scan could not list says nothing of the files below it: their stored summaries
// stay (paid for, and most likely still current).
void keep_unlisted(std::set<std::string>& to_delete, const std::vector<std::string>& unlisted) {
  for (const auto& rel : unlisted) {
    const auto kept =
        std::erase_if(to_delete, [&](const std::string& key) { return below(key, rel); });
    if (kept == 0) continue;
    if (rel.empty())
      logging::warning("Deleting no stored summary: the scan could not list the project root.");
    else
      logging::warning("Deleting no stored summary under {}: the scan could not list it.", rel);
  }
}

// Queues the deletion of every summary whose file is gone, and drops it from the mapping.
// The number of deletions queued.
Async<std::size_t> delete_stale_entries(RunState& run, const fs::path& summaries_file_path,
                                        const std::unordered_set<std::string>& all_files,
                                        const std::vector<std::string>& unlisted,
                                        env::SummariesMap& codebase_summaries) {
  std::set<std::string> to_delete =
      co_await stale_entries(summaries_file_path, all_files, codebase_summaries);
  keep_unlisted(to_delete, unlisted);
  for (const auto& key : to_delete) {
    run.db_queue.put_nowait(Json{{"type", "delete"}, {"rel_path", key}});
    codebase_summaries.erase(key);
    logging::info("Scheduled deletion of summary for {}.", key);
  }
  co_return to_delete.size();
}

}  // namespace

std::string SummariesOutcome::shortfall() const {
  if (failed == 0) return "";
  const std::string total = std::to_string(summarised + failed);
  if (summarised == 0) {
    // One full stop, also after an error text that ends with its own.
    const bool stop = first_error.ends_with('.');
    return "Could not summarise any of the " + total + " files: " + first_error + (stop ? "" : ".");
  }
  return "Summarised " + std::to_string(summarised) + " of " + total +
         " files; the others will be retried at the next /init or goal.";
}

bool print_shortfall(env::App& app, const SummariesOutcome& outcome) {
  if (outcome.failed == 0) return false;
  app.print("\n" + outcome.shortfall(), outcome.summarised > 0 ? "yellow" : "red");
  return true;
}

namespace {

// The stored entries with their checksums only, which is all the selection compares: the
// summaries themselves stay in the store while the job runs. Read by the store's own JSON
// functions, with no value built, and checked as an entry is when it is read in full. An entry
// without a checksum keeps a null one, as the selection reads it.
env::SummariesMap stored_checksums(const std::string& db_path) {
  env::SummariesMap out;
  const std::vector<std::string> members = {"checksum", "data"};
  utils::read_summaries_store(db_path, [&](platform::store::KvStore& db) {
    db.for_each_shape(members, [&](std::string_view key, std::string_view type,
                                   const std::vector<platform::store::KvStore::Member>& found) {
      const auto& checksum = found[0];
      const auto& data = found[1];
      if (type != "object" ||
          !(checksum.type.empty() || checksum.type == "null" || checksum.type == "text") ||
          !(data.type.empty() || data.type == "object"))
        throw utils::unreadable_summary_entry(key, db_path);
      env::SummaryEntry entry;
      if (checksum.type == "text")
        entry.checksum.emplace(std::string(checksum.text));
      else if (!checksum.type.empty() || !data.type.empty())
        entry.checksum.emplace(std::nullopt);
      out.emplace_hint(out.end(), std::string(key), std::move(entry));
    });
  });
  return out;
}

// True when `held` has the keys of `stored` and, for each, the same checksum (an absent one reads
// as null) or is empty as it is. The summaries are not compared: a store whose checksums are the
// session's has the summaries of the same contents.
bool same_checksums(const env::SummariesMap& held, const env::SummariesMap& stored) {
  if (held.size() != stored.size()) return false;
  return std::equal(held.begin(), held.end(), stored.begin(), [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.empty() == b.second.empty() &&
           a.second.checksum.value_or(std::nullopt) == b.second.checksum.value_or(std::nullopt);
  });
}

// Rows read from the store per slice while the mapping is rebuilt: a slice's text is all that is
// held beside the mapping, and the loop's thread takes other work between two slices.
constexpr std::size_t ROWS_PER_SLICE = 500;

// One slice of the store's rows, packed: per row the key's size, the key, the value's size, the
// value. `more` is false once the store has no row left.
struct RowSlice {
  std::vector<char> packed;
  bool more = false;
};

RowSlice next_slice(platform::store::KvStore& db) {
  RowSlice slice;
  const auto append = [&slice](std::string_view part) {
    const auto size = static_cast<std::uint32_t>(part.size());
    const std::size_t at = slice.packed.size();
    slice.packed.resize(at + sizeof size + part.size());
    std::memcpy(slice.packed.data() + at, &size, sizeof size);
    std::memcpy(slice.packed.data() + at + sizeof size, part.data(), part.size());
  };
  slice.more = db.for_each_next(ROWS_PER_SLICE, [&](std::string_view key, std::string_view value) {
    append(key);
    append(value);
  });
  return slice;
}

void unpack_into(env::SummariesMap& out, const std::vector<char>& packed,
                 const std::string& db_path) {
  std::size_t at = 0;
  const auto next = [&]() {
    std::uint32_t size = 0;
    std::memcpy(&size, packed.data() + at, sizeof size);
    at += sizeof size;
    const std::string_view part(packed.data() + at, size);
    at += size;
    return part;
  };
  while (at < packed.size()) {
    const std::string_view key = next();
    const std::string_view value = next();
    out.emplace_hint(out.end(), std::string(key), utils::parse_summary_entry(key, value, db_path));
  }
}

// The session's copy of the mapping, read from the store once the job's own memory is freed. Its
// blocks would otherwise be cut from the holes that the job's short-lived allocations left (each
// summary among the replies and events of its call), and each one left on a page keeps the whole
// page resident. So the job's checksums are freed on a worker, the allocator's free memory merged
// and given back, and the store's rows read there a slice at a time, all from one snapshot, while
// the mapping is built on the loop's thread: its heap is the one the job's holes are in (a worker
// may allocate from another arena, whose pages the copy would add to them). The tree's copy is
// made there afterwards for the same reason. `map` must hold the only reference, or it stays
// beside the copy.
Async<std::shared_ptr<env::SummariesMap>> reread_once_freed(std::shared_ptr<env::SummariesMap> map,
                                                            const std::string& db_path) {
  std::shared_ptr<platform::store::KvStore> db =
      co_await rt::to_thread([map = std::move(map), db_path]() mutable {
        map.reset();
        rt::trim_memory();
        return utils::open_summaries_store(db_path);
      });
  auto out = std::make_shared<env::SummariesMap>();
  if (!db) co_return out;
  for (bool more = true; more;) {
    const RowSlice slice = co_await rt::to_thread([db] { return next_slice(*db); });
    unpack_into(*out, slice.packed, db_path);
    more = slice.more;
  }
  // Closed on a worker, as it was opened.
  co_await rt::to_thread([db = std::move(db)]() mutable { db.reset(); });
  co_return out;
}

// A deep copy of the tree, in slices too: a tree of 24,000 files takes some 10 ms to copy.
Async<env::CodebaseTree> copied(const env::CodebaseNode& root) {
  constexpr std::size_t SLICE = 2000;
  auto out = std::make_shared<env::CodebaseNode>();
  std::vector<std::pair<const env::CodebaseNode*, env::CodebaseNode*>> todo{{&root, out.get()}};
  std::size_t n = 0;
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    *to = env::CodebaseNode{from->name,   from->kind,     {},          from->mime,
                            from->tokens, from->unlisted, from->sha256};
    // The children are sized once, so the pointers to them stay good.
    to->children.resize(from->children.size());
    for (std::size_t i = 0; i < from->children.size(); ++i) {
      if (from->children[i].children.empty())
        to->children[i] = from->children[i];
      else
        todo.emplace_back(&from->children[i], &to->children[i]);
    }
    if (++n % SLICE == 0) co_await rt::yield_now();
  }
  co_return out;
}

}  // namespace

Async<SummariesOutcome> summarise_codebase(env::App& app) {
  RunState run;
  Semaphore semaphore(static_cast<std::size_t>(env::MAX_AI_WORKERS));
  const fs::path summaries_file_path = app.project_root / std::string(env::CODEBASE_SUMMARIES_DB);
  const std::string db_text = summaries_file_path.string();
  std::shared_ptr<env::SummariesMap> codebase_summaries;
  // The session's mapping as the run found it, and whether the run left the store as it is.
  const std::shared_ptr<env::SummariesMap> held = app.codebase_summaries;
  bool unchanged = false;
  SummariesOutcome outcome;

  bool cancelled = false;
  std::exception_ptr failure;
  try {
    // 1. The store's folder.
    make_store_folder(summaries_file_path);

    // 2. The stored checksums, then the writer.
    codebase_summaries = std::make_shared<env::SummariesMap>(
        co_await rt::to_thread([db_text] { return stored_checksums(db_text); }));
    run.writer =
        utils::background_task(detail::db_writer(run.db_queue, summaries_file_path.string(),
                                                 {.opened = &run.opened, .ledger = &run.ledger}),
                               "summaries writer");

    const env::CodebaseTree tree = app.codebase_structure;
    {
      // 3. Selection, on the pool over inputs it shares.
      const std::vector<std::string> all_files_list = utils::get_all_files(tree);
      const std::unordered_set<std::string> all_files(all_files_list.begin(), all_files_list.end());
      const std::vector<FileRecord> files_to_summarise =
          co_await rt::to_thread([tree, root = app.project_root, map = codebase_summaries] {
            return detail::select_files(tree.get(), root, *map);
          });
      std::unordered_set<std::string> target_files;
      for (const auto& record : files_to_summarise) target_files.insert(record.rel_path);
      // 4, 5. The batch and retry passes.
      co_await summarise_selected(app, run, codebase_summaries, files_to_summarise, target_files,
                                  semaphore);

      // 6. Stale entries.
      const std::size_t deleted = co_await delete_stale_entries(
          run, summaries_file_path, all_files, tree ? tree->unlisted : std::vector<std::string>{},
          *codebase_summaries);

      // 7. Stop the writer. It shuts the queue down whenever it ends, so the join cannot outlast
      // it.
      run.db_queue.put_nowait(stop_event());
      co_await run.db_queue.join();
      co_await run.writer->join();
      // A summary counts once the store holds it: one lost with a failed write is still to do.
      for (const auto& key : run.ledger.stored) outcome.summarised += target_files.count(key);
      outcome.failed = target_files.size() - outcome.summarised;
      if (outcome.failed > 0)
        outcome.first_error =
            run.ledger.first_error.empty() ? "the store took no summary" : run.ledger.first_error;
      unchanged = files_to_summarise.empty() && deleted == 0 && held &&
                  same_checksums(*held, *codebase_summaries);
    }
    // 8. The mapping the session keeps is what the store holds now, read once the job's own
    // memory is freed; the tree is rebuilt then too. A run that changed nothing, in a store that
    // holds what the session's mapping holds, keeps that mapping.
    run.ledger.stored = {};
    if (unchanged) {
      codebase_summaries = held;
    } else {
      codebase_summaries = co_await reread_once_freed(std::move(codebase_summaries), db_text);
    }
    if (tree && app.codebase_structure == tree) {
      env::CodebaseTree structure = co_await copied(*tree);
      if (app.codebase_structure == tree) app.codebase_structure = std::move(structure);
    }
    app.codebase_summaries = codebase_summaries;
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }

  if (cancelled) {
    co_await stop_after_cancel(run);
    throw rt::Cancelled{};
  }
  if (!failure) {
    outcome.summaries = codebase_summaries;
    co_return outcome;
  }

  const std::string message = "Problem generating summaries: " + rt::error_text(failure);
  logging::log_exception(logging::Level::ERROR, failure, "{}", message);
  co_await stop_after_failure(run);
  throw rt::with_cause(rt::RuntimeError(message), failure);
}

}  // namespace velkor::summarise_codebase
