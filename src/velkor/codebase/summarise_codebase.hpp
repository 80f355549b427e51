#pragma once
// The summaries database and the job that keeps it current: one writer task per run, fed through
// a queue of events, is the only code that writes the store. The job finds the new and changed
// text files by checksum, has them summarised in token-bounded batches with a bounded number of
// model requests in flight, retries the files the batch answers missed one by one (a file of more
// than 100,000 tokens in overlapping windows), and removes the entries of files that are gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/scoped_seam.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/core/codebase_types.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::summarise_codebase {

using Json = nlohmann::ordered_json;
template <typename T>
using Async = platform::runtime::Async<T>;
using platform::runtime::Semaphore;

// One file that needs a summary: its key and the scan's token count.
struct FileRecord {
  std::string rel_path;
  std::int64_t tokens = 0;
  bool operator==(const FileRecord&) const = default;
};
using FileGroup = std::vector<FileRecord>;

// The largest token count sent in one single-file request, and its window size beyond that.
inline constexpr std::int64_t MAX_FILE_TOKENS = 100000;
// The counting and window encoding of the single-file path.
inline constexpr std::string_view FILE_TOKEN_MODEL = "gpt-4o-mini";

// ---- files to summarise ----

// The lowercase hex digest of the file's bytes (read through the regular-file opener in blocks
// of 8,192 bytes). nullopt, with its log line, for a missing file or an unknown algorithm; other
// errors reach the caller.
std::optional<std::string> gen_checksum(const std::filesystem::path& file_path,
                                        std::string_view algorithm = "sha256");
// The text files of the tree in `app.codebase_structure` whose content is new or changed against
// `codebase_summaries`, in walk order; each listed file's entry gets the fresh checksum (an empty
// entry first when it had none). The fresh checksum of a file the scan read whole is its node's
// digest, with no second read; any other file is looked at and hashed again: one in a protected
// place (env::protected_places) is left out, and so is one that cannot be looked at or read,
// with a warning naming it. RuntimeError "Problem
// finding files to summarise: {error}" for any other failure.
std::vector<FileRecord> get_files_to_summarise(env::App& app,
                                               env::SummariesMap& codebase_summaries);

// ---- batches ----

// Greedy batches of at most `token_limit` tokens, in the given order; a record above the limit
// is a batch of its own.
std::vector<FileGroup> group_files(const std::vector<FileRecord>& files_to_summarise,
                                   std::int64_t token_limit);
// "<rel_path>\n```\n<stripped text>\n```\n\n" per readable file; read failures are logged.
std::string get_file_group_contents(const FileGroup& file_group);
// The summary objects of one request for the batch (the `summaries` of the first reply).
Async<std::vector<Json>> summarise_group(FileGroup file_group, Semaphore& semaphore);

// ---- single files ----

// One summary record for the file (empty when it does not exist); beyond MAX_FILE_TOKENS in
// windows whose summaries are combined.
Async<std::vector<Json>> summarise_file(std::string rel_path, Semaphore& semaphore);
Async<std::vector<Json>> summarise_in_chunks(std::string filepath, std::string contents,
                                             std::int64_t chunk_size, Semaphore& semaphore);
// The window summaries that succeeded, in window order.
Async<std::vector<std::string>> get_chunk_summaries(std::string filepath, std::string contents,
                                                    std::int64_t chunk_size, Semaphore& semaphore);

// ---- the job ----

// What one run did: the refreshed mapping, how many of the selected files got a new summary into
// the store and how many did not (a failed model call, no answer, a store write that failed), and
// the first failure's text.
struct SummariesOutcome {
  std::shared_ptr<env::SummariesMap> summaries;
  std::size_t summarised = 0;
  std::size_t failed = 0;
  std::string first_error;  // empty when nothing failed
  // "" when nothing failed; else "Summarised <n> of <m> files; the others will be retried at the
  // next /init or goal." or, when none was, "Could not summarise any of the <m> files: <error>."
  // (one full stop at the end, also after an error text that ends with one).
  std::string shortfall() const;
};

// Shows a run's shortfall, as /init and a goal's re-summarising both do: in yellow when some of
// the files were summarised, in red when none was; nothing when nothing failed. True when it
// printed.
bool print_shortfall(env::App& app, const SummariesOutcome& outcome);

// Brings the store up to date with `app.codebase_structure` and returns the mapping the store
// then holds, which it also assigns to `app.codebase_summaries`, with the run's figures. Each
// summary goes to the store as it comes and is not kept meanwhile: a run holds the stored
// checksums and its calls in flight, and the summaries are read back once, at its end (not at all
// when the run changed nothing and the store's checksums are those of `app.codebase_summaries`).
// The files of a tree that a scan made are selected by the scan's digests, without reading them
// again. Stored entries are deleted only for files the scan saw gone: none below a folder the scan
// could not list (the tree root's `unlisted`). RuntimeError "Problem generating summaries: {error}"
// after any failure (the field unchanged). Cancellation stops every summary task and the writer,
// prints nothing and leaves the field unchanged.
Async<SummariesOutcome> summarise_codebase(env::App& app);

// Attempts to open the store, and the seconds between two attempts.
inline constexpr int DB_WRITER_SHELVE_OPEN_RETRIES = 3;
inline constexpr double DB_WRITER_SHELVE_OPEN_RETRY_DELAY = 1.0;

namespace detail {

// The run's event queue. Events are objects: {"type": "update", "rel_path", "entry"},
// {"type": "delete", "rel_path"} and {"type": "stop"}.
using EventQueue = platform::runtime::Queue<Json>;

// The most events handled in one transaction.
inline constexpr std::size_t WRITER_BATCH = 256;

// What the writer has committed, for the job's figures.
struct WriterLedger {
  std::unordered_set<std::string> stored;  // the keys of committed updates
  std::string first_error;                 // an event or a commit that failed; kept when set
};

struct WriterOptions {
  int retries = DB_WRITER_SHELVE_OPEN_RETRIES;
  double retry_delay = DB_WRITER_SHELVE_OPEN_RETRY_DELAY;
  // Set once the store is open (never when every attempt failed).
  platform::runtime::Event* opened = nullptr;
  // Told, on the loop, of every committed update and of the first failure.
  WriterLedger* ledger = nullptr;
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

// The file's line count (LF, CR LF and a lone CR end a line; a last line without one counts), or
// nullopt with a warning when it cannot be read. `filepath` is relative to the current directory.
std::optional<std::int64_t> get_num_lines(const std::string& filepath);

// `path` with its links resolved, or `path` itself when that fails (a removed folder): the root
// that the project's resolver confines file reads to.
std::filesystem::path real_or_given(const std::filesystem::path& path);

// The selection on explicit inputs (the job runs it on the worker pool).
std::vector<FileRecord> select_files(const env::CodebaseNode* tree,
                                     const std::filesystem::path& project_root,
                                     env::SummariesMap& codebase_summaries);

// The token windows [start, end) of a text of `total` tokens.
std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t total,
                                                           std::int64_t chunk_size);

// The prompts.
std::string group_prompt(std::string_view batch_text);
std::string file_prompt(std::string_view rel_path, std::string_view contents);
std::string combining_prompt(std::string_view filepath, std::string_view aggregated);
std::string window_prompt(std::int64_t number, std::int64_t count, std::string_view filepath,
                          std::string_view window_text);

// The model call every request goes through: ask_model, or the caller a test installed.
using ModelCaller = std::function<Async<std::vector<Json>>(const ai::llm::ModelList&, std::string,
                                                           ai::model_call::ModelParams)>;
Async<std::vector<Json>> call_model(const ai::llm::ModelList& models, std::string prompt,
                                    ai::model_call::ModelParams params);
// The caller a test installed (empty: ask_model).
ModelCaller& installed_caller();
// Installs a caller for its scope (tests only).
using ScopedModelCaller = platform::runtime::ScopedSeam<ModelCaller, &installed_caller>;

}  // namespace detail
}  // namespace velkor::summarise_codebase
