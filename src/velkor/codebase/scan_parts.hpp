#pragma once
// Internal to the codebase scan: what its parts share. The content memo and the files' stat table
// with its inode index (stat_memo.cpp) remember what the last scan learned; a file's job
// (file_jobs.cpp) reads one file, or takes it as unchanged, and finds its type and token count;
// the walk (scan_walk.cpp) lists the folders on the worker pool and runs their files' jobs;
// scan_codebase.cpp holds the public entry points.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/unique_fd.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::scan_codebase::scan_parts {

inline constexpr std::string_view TEXT_PLAIN = "text/plain";

// ---- the content memo ----
// Content digest to what the content alone decides: its content type and token count. A
// content-keyed answer cannot differ from a fresh one; it only saves the work. It holds the
// entries of the latest scan.
struct ContentFacts {
  platform::misc::ContentType content;
  std::int64_t tokens = 0;
};
// The first 128 bits of the SHA-256: two contents share a key by chance with odds of about
// n^2 / 2^129 for n contents (1e-27 for a million), and a shared key could only give a file
// another's type and count. The memo is then 24 bytes an entry instead of 40.
using Digest = std::array<unsigned char, 16>;
// What a file's job learned, before the scan's entries are deduplicated and packed.
struct Learned {
  Digest digest;
  ContentFacts facts;
};
// Packed, as the memo lives as long as the process: the type's text is an index into the
// scan's few distinct MIME strings.
// A count beyond 32 bits, or a type beyond the table's 16 bits, is not kept.
struct MemoEntry {
  Digest digest;
  std::uint32_t tokens;
  std::uint16_t mime;
  std::uint8_t kind;  // a misc::ContentType::Kind
};
static_assert(sizeof(MemoEntry) <= 24);

// ---- the files' stat data ----
// What a file's stat said when its job read it whole (the descriptor's, before the read), and the
// digest of what it read with that content's facts. A later scan that finds the same inode with
// the same size and times takes the content for unchanged, with those facts. Only entries outside
// the racy window are kept, so the times of any later write differ from the kept ones.
struct StatEntry {
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  Digest digest;
  // Set as the memo is made, as its content entries have them: the token count, the type's index
  // in the memo's types, and the kind.
  std::uint32_t tokens = 0;
  std::uint16_t mime = 0;
  std::uint8_t kind = 0;
};
static_assert(sizeof(StatEntry) <= 64);

bool same_stat(const StatEntry& a, const StatEntry& b);
// The entry of a file's status with `digest`; nullopt for times beyond 64 bits of nanoseconds or
// a negative size.
std::optional<StatEntry> stat_entry(const struct stat& st, const Digest& digest);
// The real-time clock in nanoseconds since the epoch.
std::int64_t realtime_ns();

// What the last scan learned. Replaced whole at a scan's end and never changed in place, so a scan
// takes it once at its start and its jobs look it up without a lock.
struct Memo {
  // Sorted by digest, in one block: as a hash map of text keys it held 5 MiB after a scan of
  // 24,000 files, in nodes scattered among the holes the scan left in the workers' heap.
  std::vector<MemoEntry> entries;
  std::vector<std::string> mimes;  // sorted, distinct
  std::vector<StatEntry> stats;    // one per inode
  // The stats by inode, open addressing: an index into `stats` plus one, 0 for a free slot; a
  // power of two at least twice their number, so a look-up is nearly always one probe.
  std::vector<std::uint32_t> slots;
};
using MemoPtr = std::shared_ptr<const Memo>;

MemoPtr memo_now();
std::optional<ContentFacts> memo_find(const Memo& known, const Digest& key);
// The stat data the memo kept for the inode of `now`, or null.
const StatEntry* find_stat(const Memo& known, const StatEntry& now);
// The memo of one scan's learned facts: one entry per digest, in digest order; and its files'
// stat data, one entry per inode, `stats[i]` with the facts of `learned[stat_learned[i]]`.
void replace_memo(std::vector<Learned>&& learned, std::vector<StatEntry>&& stats,
                  const std::vector<std::uint32_t>& stat_learned);

// ---- timings (the benchmark's split) ----
using Clock = std::chrono::steady_clock;
inline std::atomic<std::int64_t> read_ns{0}, hash_ns{0}, type_ns{0}, token_ns{0};
inline std::atomic<std::size_t> hits{0}, unchanged{0};

struct Timer {
  std::atomic<std::int64_t>& sum;
  Clock::time_point start = Clock::now();
  ~Timer() {
    sum += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
};

// ---- a file's job ----
// One file's work, as the walk found it: read once, then its type and token count. A refused file
// (a link out) gives the two warnings with the refusal's text and no read. `rel` is the file's
// path from the scan's start in the names as listed: the jobs open it relative to the start's
// descriptor. Its name starts at `name_at`; what comes before is its folder's path and a slash.
struct FileJob {
  std::string rel;
  std::size_t name_at = 0;
  bool refused = false;
};

// What a file's job found.
struct FileOutcome {
  std::string mime;
  std::int64_t tokens = 0;
  std::optional<Learned> learned;
  std::optional<StatEntry> stat;  // kept only with `learned`
};

// What every file job of one scan shares: where it finds its file (the scan's start, open, and
// its path as shown), the largest file it counts, and the stat data of the last scan's reads.
struct JobPlace {
  int fd;
  const std::string& full;
  std::uint64_t limit;
  const Memo& known;
  // A read's stat data is kept when both its times are before this: the scan's start less the
  // racy window.
  std::int64_t trusted_before;
};

// The type of content `bytes` (the file's leading bytes at least) with the name and "text/plain" as
// fallbacks; after an unexpected detection error `sound` is false and `content` is left unknown.
std::string content_type(std::string_view bytes, const std::string& path,
                         platform::misc::ContentType& content, bool& sound);

// Runs one file's job into `out`. `folder` is the file's folder opened, or -1: its stat then looks
// the file up by its path from the start.
void run_job(const FileJob& job, FileOutcome& out, const JobPlace& place, int folder);

// ---- the walk ----
// A folder opened to be listed: links followed (unless O_NOFOLLOW is added), never blocking.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// What one thread of the walk keeps: its listing buffer, and what its folders taught.
struct WalkOut {
  std::vector<char> buffer = std::vector<char>(32 * 1024);  // one listing's records at a time
  std::vector<std::string> unlisted;
  std::vector<Learned> learned;
  std::vector<StatEntry> stats;
  std::vector<std::uint32_t> stat_learned;  // for each of `stats`, its entry in `learned`
  std::size_t files = 0;
  std::vector<detail::LeftOut> left_out;
  // The walk's own: the folders above the one it lists that it keeps open, innermost last.
  std::vector<platform::runtime::UniqueFd*> held;
};

// The node of `directory` below the project `root`, the scan's start (open in `start`; `rel` its
// path from the root), walked with the files' jobs by up to `width` threads (fewer when the
// descriptors left are few) into `outs` (one each);
// nullopt when it cannot be listed or yields nothing. `start_error` is the errno of the start's
// open when it failed.
std::optional<env::CodebaseNode> walk_tree(const std::filesystem::path& root,
                                           const utils::PathPatterns& ignore, const JobPlace& place,
                                           const std::filesystem::path& directory,
                                           const std::string& rel,
                                           const platform::runtime::UniqueFd& start,
                                           int start_error, std::size_t width,
                                           std::vector<WalkOut>& outs);

}  // namespace velkor::scan_codebase::scan_parts
