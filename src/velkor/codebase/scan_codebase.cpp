#include "velkor/codebase/scan_codebase.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/runtime/unique_fd.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::scan_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;
using env::CodebaseNode;

namespace {

constexpr std::string_view LINK_OUT = "its link leads outside the project";
constexpr std::string_view TEXT_PLAIN = "text/plain";

// ---- the content memo ----
// Content digest to what the content alone decides: its content type and token count. A
// content-keyed answer cannot differ from a fresh one; it only saves the work. It holds the
// entries of the latest scan.
struct ContentFacts {
  misc::ContentType content;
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
bool digest_less(const MemoEntry& entry, const Digest& key) {
  return entry.digest < key;
}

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

std::uint64_t inode_hash(const StatEntry& e) {
  return (e.ino * 0x9e3779b97f4a7c15ULL) ^ (e.dev * 0xc2b2ae3d27d4eb4fULL);
}
bool same_inode(const StatEntry& a, const StatEntry& b) {
  return a.dev == b.dev && a.ino == b.ino;
}
bool same_stat(const StatEntry& a, const StatEntry& b) {
  return same_inode(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// Nanoseconds since the epoch; nullopt for a time beyond the 64 bits' 292 years either way (a
// hostile archive may set any), which is then never kept.
std::optional<std::int64_t> ns_of(const struct timespec& t) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1'000'000'000},
                             &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(t.tv_nsec), &out))
    return std::nullopt;
  return out;
}

std::optional<StatEntry> stat_entry(const struct stat& st, const Digest& digest) {
  const auto mtime = ns_of(st.st_mtim);
  const auto ctime = ns_of(st.st_ctim);
  if (!mtime || !ctime || st.st_size < 0) return std::nullopt;
  return StatEntry{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   *mtime,
                   *ctime,
                   digest};
}

std::int64_t realtime_ns() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now).value_or(INT64_MIN);
}

// ---- timings (the benchmark's split) ----
using Clock = std::chrono::steady_clock;
std::atomic<std::int64_t> read_ns{0}, hash_ns{0}, type_ns{0}, token_ns{0};
std::atomic<std::size_t> hits{0}, unchanged{0};
std::mutex stats_mutex;
detail::ScanStats last_stats;

struct Timer {
  std::atomic<std::int64_t>& sum;
  Clock::time_point start = Clock::now();
  ~Timer() {
    sum += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
};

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
std::mutex memo_mutex;
MemoPtr memo = std::make_shared<const Memo>();

MemoPtr memo_now() {
  std::lock_guard lock(memo_mutex);
  return memo;
}

std::optional<ContentFacts> memo_find(const Memo& known, const Digest& key) {
  const auto it = std::lower_bound(known.entries.begin(), known.entries.end(), key, digest_less);
  if (it == known.entries.end() || it->digest != key) return std::nullopt;
  return ContentFacts{{static_cast<misc::ContentType::Kind>(it->kind), known.mimes[it->mime]},
                      it->tokens};
}

// The stat data the memo kept for the inode of `now`, or null.
const StatEntry* find_stat(const Memo& known, const StatEntry& now) {
  if (known.slots.empty()) return nullptr;
  const std::size_t mask = known.slots.size() - 1;
  for (std::size_t at = inode_hash(now) & mask; known.slots[at] != 0; at = (at + 1) & mask) {
    const StatEntry& entry = known.stats[known.slots[at] - 1];
    if (same_inode(entry, now)) return &entry;
  }
  return nullptr;
}

// The memo of one scan's learned facts: one entry per digest, in digest order; and its files'
// stat data, one entry per inode, `stats[i]` with the facts of `learned[stat_learned[i]]`.
void replace_memo(std::vector<Learned>&& learned, std::vector<StatEntry>&& stats,
                  const std::vector<std::uint32_t>& stat_learned) {
  // The few distinct types, each copied once: the entries mostly share a handful.
  std::vector<std::string_view> seen;
  for (const auto& item : learned) {
    const std::string_view mime = item.facts.content.mime;
    if (!seen.empty() && seen.back() == mime) continue;
    seen.push_back(mime);
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::vector<std::string> mimes(seen.begin(), seen.end());
  const auto mime_of = [&](const ContentFacts& facts) -> std::optional<std::uint16_t> {
    const auto mime =
        std::lower_bound(mimes.begin(), mimes.end(), facts.content.mime) - mimes.begin();
    if (facts.tokens < 0 || facts.tokens > UINT32_MAX || mime > UINT16_MAX) return std::nullopt;
    return static_cast<std::uint16_t>(mime);
  };
  // Each inode once (one reached by two paths, a hard link, was read twice), with its facts.
  std::vector<StatEntry> kept;
  std::vector<std::uint32_t> slots;
  if (!stats.empty() && stats.size() < UINT32_MAX / 2) {
    kept.reserve(stats.size());
    slots.assign(std::bit_ceil(stats.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < stats.size(); ++i) {
      StatEntry entry = stats[i];
      const ContentFacts& facts = learned[stat_learned[i]].facts;
      const auto mime = mime_of(facts);
      if (!mime) continue;
      entry.tokens = static_cast<std::uint32_t>(facts.tokens);
      entry.mime = *mime;
      entry.kind = static_cast<std::uint8_t>(facts.content.kind);
      std::size_t at = inode_hash(entry) & mask;
      while (slots[at] != 0 && !same_inode(kept[slots[at] - 1], entry)) at = (at + 1) & mask;
      if (slots[at] != 0) continue;
      kept.push_back(entry);
      slots[at] = static_cast<std::uint32_t>(kept.size());
    }
  }
  // Equal digests are equal contents, with equal facts: one entry each.
  std::sort(learned.begin(), learned.end(),
            [](const Learned& a, const Learned& b) { return a.digest < b.digest; });
  learned.erase(
      std::unique(learned.begin(), learned.end(),
                  [](const Learned& a, const Learned& b) { return a.digest == b.digest; }),
      learned.end());
  std::vector<MemoEntry> latest;
  latest.reserve(learned.size());
  for (const auto& item : learned) {
    const auto mime = mime_of(item.facts);
    if (!mime) continue;
    latest.push_back({item.digest, static_cast<std::uint32_t>(item.facts.tokens), *mime,
                      static_cast<std::uint8_t>(item.facts.content.kind)});
  }
  latest.shrink_to_fit();
  auto next = std::make_shared<const Memo>(
      Memo{std::move(latest), std::move(mimes), std::move(kept), std::move(slots)});
  std::lock_guard lock(memo_mutex);
  memo = std::move(next);
}

// ---- the walk ----

// `bytes` with each byte that does not decode as UTF-8 written "\xNN", for a log line.
std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  for (std::size_t bad = text::first_invalid_utf8(bytes); bad != std::string::npos;
       bad = text::first_invalid_utf8(bytes)) {
    out.append(bytes.substr(0, bad));
    const auto byte = static_cast<unsigned char>(bytes[bad]);
    out += "\\x";
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xF];
    bytes.remove_prefix(bad + 1);
  }
  out.append(bytes);
  return out;
}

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

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

std::optional<fs::path> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// A folder opened to be listed: links followed (unless O_NOFOLLOW is added), never blocking.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// How many folders of the way down stay open while the walk is below them. The entries of a
// deeper folder are looked at by their full paths (which the walk keeps under PATH_MAX), so a
// chain of any depth holds no more descriptors than this.
constexpr std::size_t HELD_FOLDERS = 32;
static_assert(HELD_FOLDERS >= 1, "the scan's start stays open for the file jobs");

// One entry of a listing: its name at `offset` in the listing's bytes (NUL-terminated there) and
// its kind as the listing gives it (DT_UNKNOWN where the file system does not say).
struct Listed {
  std::size_t offset;
  std::size_t size;
  unsigned char type;
};

// The entries of the open folder `fd` but "." and "..", in raw-name order, their names in
// `names`; 0, or the errno of a failed listing. Read from the kernel as it lists them: a
// directory stream of the C library would stat the folder once more.
int list_folder(int fd, std::vector<char>& buffer, std::string& names, std::vector<Listed>& out) {
  names.clear();
  out.clear();
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const char* record = buffer.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
      const std::string_view name(record + offsetof(struct dirent64, d_name));
      const auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      at += length;
      if (name == "." || name == "..") continue;
      out.push_back({names.size(), name.size(), type});
      names.append(name);
      names.push_back('\0');
    }
  }
  const std::string_view all(names);
  std::sort(out.begin(), out.end(), [&](const Listed& a, const Listed& b) {
    return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
  });
  return 0;
}

void warn_unreadable(const std::string& path, std::string_view error) {
  logging::warning("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.",
                   path, error);
  logging::debug("Getting token count for {}", path);
  logging::warning("Could not count tokens for {}: {}. Setting tokens to 0.", path, error);
}

// The type from the content answer (already known) or the name (the last component of `path`),
// else "text/plain". Text content takes the name's type when that is a text type, so a `.py`
// file is "text/x-python" and a script without a suffix "text/plain". `shown` gives the path as
// the log line shows it, made only when the line is written.
template <class Shown>
std::string type_from(const misc::ContentType& content, std::string_view path, const Shown& shown) {
  using Kind = misc::ContentType::Kind;
  if (content.kind == Kind::TYPED) return content.mime;
  const std::size_t slash = path.rfind('/');
  auto guess = misc::mime_from_name(path.substr(slash == std::string::npos ? 0 : slash + 1));
  if (content.kind == Kind::TEXT)
    return guess && utils::is_text_mime(*guess) ? *guess : std::string(TEXT_PLAIN);
  if (guess) return *guess;
  logging::info("MIME type for {} could not be determined. Falling back to 'text/plain'.", shown());
  return std::string(TEXT_PLAIN);
}

// The type of content `bytes` (the file's leading bytes at least) with the name and "text/plain" as
// fallbacks; after an unexpected detection error `sound` is false and `content` is left unknown.
std::string content_type(std::string_view bytes, const std::string& path,
                         misc::ContentType& content, bool& sound) {
  try {
    content = misc::content_type(bytes);
    return type_from(content, path, [&]() -> const std::string& { return path; });
  } catch (const std::exception& e) {
    logging::error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.",
                   path, e.what());
    content = {};
    sound = false;
    return std::string(TEXT_PLAIN);
  }
}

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

// Reads the file, or only the leading bytes that the type detection looks at when it is larger
// than `limit`; true when it was read whole. `st` is the open file's status before the read.
bool read_for_job(const FileJob& job, const JobPlace& place, const std::string& shown,
                  std::string& bytes, struct stat& st) {
  Timer t{read_ns};
  misc::ReadableFile file(place.fd, job.rel.c_str(), shown);
  if (::fstat(file.fd(), &st) != 0) throw rt::FileError(errno, shown);
  const bool whole = file.size() <= place.limit;
  file.read_some(bytes, whole ? SIZE_MAX : misc::MIME_SNIFF_BYTES);
  return whole;
}

// The outcome of content whose facts are known, as a fresh detection and count would give it;
// `path` ends in the file's name.
template <class Shown>
void take_facts(FileOutcome& out, const Digest& digest, ContentFacts&& facts, std::string_view path,
                const Shown& shown) {
  out.mime = type_from(facts.content, path, shown);
  if (logging::enabled(logging::Level::DEBUG))
    logging::debug("Getting token count for {}", shown());
  out.tokens = facts.tokens;
  out.learned = Learned{digest, std::move(facts)};
}

// The file's outcome without opening it, when its stat data (links followed, as the open
// follows them) is what the last scan kept for its inode and the memo still knows its content;
// false when it must be read. `folder` is the file's folder opened, or -1: the stat then looks the
// file up by its path from the start.
template <class Shown>
bool take_unchanged(const FileJob& job, const JobPlace& place, int folder, const Shown& shown,
                    FileOutcome& out) {
  if (place.known.slots.empty()) return false;
  struct stat st{};
  const bool in_folder = folder >= 0;
  if (::fstatat(in_folder ? folder : place.fd, job.rel.c_str() + (in_folder ? job.name_at : 0), &st,
                0) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > place.limit)
    return false;
  const auto now = stat_entry(st, {});
  if (!now) return false;
  const StatEntry* known = find_stat(place.known, *now);
  if (known == nullptr || !same_stat(*known, *now)) return false;
  ++unchanged;
  take_facts(out, known->digest,
             ContentFacts{{static_cast<misc::ContentType::Kind>(known->kind),
                           place.known.mimes[known->mime]},
                          known->tokens},
             job.rel, shown);
  out.stat = *known;
  return true;
}

// The stat data of a whole read, kept when nothing could have changed the file unseen: its
// times lie outside the racy window and the size read is its size.
std::optional<StatEntry> kept_stat(const struct stat& st, std::size_t read, const Digest& digest,
                                   std::int64_t trusted_before) {
  auto entry = stat_entry(st, digest);
  if (!entry || static_cast<std::uint64_t>(entry->size) != read ||
      entry->mtime_ns >= trusted_before || entry->ctime_ns >= trusted_before)
    return std::nullopt;
  return entry;
}

void run_job(const FileJob& job, FileOutcome& out, const JobPlace& place, int folder) {
  // The path as shown, made on first use: a file taken as unchanged may log nothing.
  std::string shown_text;
  const auto shown_now = [&]() -> const std::string& {
    if (shown_text.empty()) shown_text = utils::join_rel(place.full, job.rel);
    return shown_text;
  };
  if (job.refused) {
    warn_unreadable(shown_now(), LINK_OUT);
    out.mime = std::string(TEXT_PLAIN);
    return;
  }
  if (take_unchanged(job, place, folder, shown_now, out)) return;
  const std::string& shown = shown_now();
  std::string bytes;
  bool whole = false;
  struct stat st{};
  try {
    whole = read_for_job(job, place, shown, bytes, st);
  } catch (const std::exception& e) {
    warn_unreadable(shown, e.what());
    out.mime = std::string(TEXT_PLAIN);
    return;
  }
  if (!whole) {
    // Too large to read and count: its type from its first bytes, 0 tokens, and no memo entry
    // (the digest would be of those bytes only).
    misc::ContentType content;
    bool sound = true;
    out.mime = content_type(bytes, shown, content, sound);
    logging::debug("Getting token count for {}", shown);
    logging::warning("Could not count tokens for {}: larger than {}. Setting tokens to 0.", shown,
                     text::byte_size_text(place.limit));
    out.tokens = 0;
    return;
  }
  Digest digest;
  std::optional<ContentFacts> known;
  {
    Timer t{hash_ns};
    const auto whole = misc::sha256(bytes);
    std::copy_n(whole.begin(), digest.size(), digest.begin());
    known = memo_find(place.known, digest);
  }
  if (known) {
    ++hits;
    take_facts(out, digest, std::move(*known), shown,
               [&]() -> const std::string& { return shown; });
    out.stat = kept_stat(st, bytes.size(), digest, place.trusted_before);
    return;
  }
  ContentFacts facts;
  bool facts_sound = true;
  {
    Timer t{type_ns};
    out.mime = content_type(bytes, shown, facts.content, facts_sound);
  }
  logging::debug("Getting token count for {}", shown);
  try {
    Timer t{token_ns};
    facts.tokens = ai::llm::count_file_bytes_tokens(bytes);
    out.tokens = facts.tokens;
  } catch (const std::exception& e) {
    logging::warning("Could not count tokens for {}: {}. Setting tokens to 0.", shown, e.what());
    out.tokens = 0;
    facts_sound = false;
  }
  if (!facts_sound) return;
  out.learned = Learned{digest, std::move(facts)};
  out.stat = kept_stat(st, bytes.size(), digest, place.trusted_before);
}

// The protected places are never the project's content, whatever the ignore list says: the
// root's folders of the protected names (git's and this program's), and velkor's own folders
// wherever they lie in the tree. Reached through a link from elsewhere in the project, they are
// skipped all the same, and so is a link that leads into one.
//
// Entries are looked at relative to their folder's open descriptor, and only as far as needed:
// the listing tells a folder from a file, so only links and entries of unknown kind are stat'ed
// (a folder once more, when it is opened: its identity guards against loops). The file jobs open
// their files relative to the scan's start, which stays open until they end.
//
// The walk and the file jobs are one pass on the worker pool: a thread lists a folder, runs the
// jobs of its files (their stat calls relative to the folder, still open) and hands its folders
// to whichever thread is free. The tree does not depend on which thread did what: each folder's
// children are sorted where it is listed, and the empty folders are dropped at the end.
class Walker {
 public:
  // What one thread keeps: its listing buffer, and what its folders taught.
  struct Out {
    std::vector<char> buffer = std::vector<char>(32 * 1024);  // one listing's records at a time
    std::vector<std::string> unlisted;
    std::vector<Learned> learned;
    std::vector<StatEntry> stats;
    std::vector<std::uint32_t> stat_learned;  // for each of `stats`, its entry in `learned`
    std::size_t files = 0;
  };

  Walker(const fs::path& root, const utils::PathPatterns& ignore, const JobPlace& place)
      : root_(root),
        ignore_(ignore),
        metadata_names_(env::protected_places().names),
        place_(place) {
    real_root_ = real_path(root.string()).value_or(root);
    std::vector<fs::path> skipped;
    for (const auto& name : metadata_names_) skipped.push_back(root / name);
    for (auto& folder : env::own_folders()) skipped.push_back(std::move(folder));
    for (const auto& folder : skipped) {
      struct stat st{};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      metadata_.push_back(identity_of(st));
      if (auto real = real_path(folder.string())) metadata_real_.push_back(std::move(*real));
    }
  }

  // The node of `directory`, the scan's start (open in `start`), walked by `width` threads into
  // `outs` (one each); nullopt when it cannot be listed or yields nothing.
  // `start_error` is the errno of the start's open when it failed.
  std::optional<CodebaseNode> walk_start(const fs::path& directory, const std::string& rel,
                                         const rt::UniqueFd& start, int start_error,
                                         std::size_t width, std::vector<Out>& outs) {
    outs.assign(std::max<std::size_t>(width, 1), Out{});
    const std::string full = directory.string();
    if (start.get() < 0) {
      not_listed(full, rel, start_error, outs[0]);
      return std::nullopt;
    }
    CodebaseNode node;
    Task root{rt::UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0)), full, "", rel, 0, {}, &node};
    if (root.fd.get() < 0) {
      not_listed(full, rel, errno, outs[0]);
      return std::nullopt;
    }
    struct stat st{};
    if (::fstat(root.fd.get(), &st) == 0) root.chain.push_back(identity_of(st));
    queue_.push_back(std::move(root));
    rt::parallel_for(outs.size(), outs.size(), [&](std::size_t i) { work(outs[i]); });
    queue_.clear();
    if (failure_) std::rethrow_exception(failure_);
    if (!keep(node)) return std::nullopt;
    node.name = text::repair_utf8(directory.filename().string());
    node.kind = CodebaseNode::Kind::DIRECTORY;
    return node;
  }

 private:
  // A folder to list, open, with where the walk found it. Its children go to `node`.
  struct Task {
    rt::UniqueFd fd;
    std::string full;     // as the warnings show it
    std::string raw_rel;  // from the scan's start, in the names as listed
    std::string rel;      // from the root, in repaired names: the ignore list's and the tree's
    std::size_t depth = 0;
    std::vector<Identity> chain;  // the folders from the start down to this one
    CodebaseNode* node = nullptr;
    bool queued = false;  // holds one of the descriptors of `queue_limit_`
  };

  // The folder being walked. While it is held its entries are named relative to `fd`; once
  // released, by their full paths.
  struct Folder {
    rt::UniqueFd& fd;
    const std::string& full;
    const std::string& raw_rel;
    const std::string& rel;
    std::size_t depth;
    int search = -1;  // 0 when its entries can be looked up, else the probe's errno; -1 untried
  };

  // An entry of the folder being walked, until its place among the sorted children is known.
  struct Found {
    std::string name;       // valid UTF-8
    std::string key;        // the lower-cased name, the sort key; empty when that is the name
    std::size_t order = 0;  // position in the raw-name listing, which breaks ties
    const std::string& sort_key() const { return key.empty() ? name : key; }
  };
  struct FoundFile : Found {
    bool refused = false;  // a link out: warned about, never read
  };
  // A folder, either walked at once (`walked`) or still to list (`later`).
  struct FoundDir : Found {
    std::optional<Task> later;
    CodebaseNode walked;
  };

  // What the walk learned of an entry.
  struct Examined {
    int error = 0;  // why it could not be looked at (ENOENT, ENOTDIR: a broken link)
    bool link = false;
    bool directory = false;
    bool stated = false;  // `st` holds its status, links followed
    struct stat st{};
  };

  // Folders handed over open at most: beyond them a thread walks the folder it found at once, as
  // a walk on one thread would, so a tree of any breadth holds this many descriptors and those of
  // each thread's way down. A sixteenth of the process's limit, so that the walk leaves the rest
  // of the program its descriptors.
  static std::size_t queued_folders() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 16), 1, 256);
  }

  void not_listed(const std::string& full, const std::string& rel, int error, Out& out) {
    logging::warning("Could not list directory {}: {}", full, rt::FileError(error, full).what());
    out.unlisted.push_back(rel);
  }

  // One thread: takes folders until none is left and no other thread can hand over more.
  void work(Out& out) {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || failure_; });
        if (queue_.empty() || failure_) {
          more_.notify_all();
          return;
        }
        task = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      try {
        walk(std::move(task), out);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (--busy_ == 0 || failure_) more_.notify_all();
    }
  }

  void hand_over(Task&& task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    more_.notify_one();
  }

  void walk(Task&& task, Out& out) {
    struct Release {
      std::atomic<std::size_t>& queued;
      bool held;
      ~Release() {
        if (held) --queued;
      }
    } release{queued_, task.queued};
    std::string names;
    std::vector<Listed> listed;
    if (const int error = list_folder(task.fd.get(), out.buffer, names, listed); error != 0) {
      not_listed(task.full, task.rel, error, out);
      return;
    }
    if (task.depth >= HELD_FOLDERS) task.fd.reset();
    Folder folder{task.fd, task.full, task.raw_rel, task.rel, task.depth};

    std::vector<FoundFile> files;
    std::vector<FoundDir> dirs;
    files.reserve(listed.size());
    std::size_t position = 0;
    // Each entry's relative path, made in one buffer: the folder's path and a separator, then
    // the entry's name.
    std::string child_rel = utils::join_rel(task.rel, "");
    const std::size_t rel_size = child_rel.size();
    for (const auto& entry : listed) {
      const char* raw = names.data() + entry.offset;
      const std::string_view raw_name(raw, entry.size);
      // A vendored clone's .git (and any .velkor) holds no project file, at any depth: the file
      // tools refuse every path through it, and its config may carry a token.
      if (std::find(metadata_names_.begin(), metadata_names_.end(), raw_name) !=
          metadata_names_.end())
        continue;
      // No tool could name it: the tree, the summaries and the model's paths are all UTF-8.
      if (!text::is_valid_utf8(raw_name)) {
        logging::warning("Not scanning {}: its name is not UTF-8.",
                         escaped_bytes(utils::join_rel(folder.full, raw)));
        continue;
      }
      Found found;
      found.name = std::string(raw_name);
      child_rel.resize(rel_size);
      child_rel += found.name;
      if (utils::should_ignore(child_rel, ignore_)) continue;
      // Nearly every name is lower-case ASCII, its own key.
      if (std::any_of(found.name.begin(), found.name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
          }))
        found.key = text::lower(found.name);
      found.order = position++;
      visit(folder, raw, entry.type, std::move(found), child_rel, task.chain, files, dirs, out);
    }
    // By lower-cased name; equal keys keep raw-name order.
    auto by_key = [](const Found& a, const Found& b) {
      const std::string &x = a.sort_key(), &y = b.sort_key();
      return x != y ? x < y : a.order < b.order;
    };
    std::sort(files.begin(), files.end(), by_key);
    std::sort(dirs.begin(), dirs.end(), by_key);
    auto& children = task.node->children;
    children.reserve(files.size() + dirs.size());
    out.files += files.size();
    // One job reused: its path from the start, the folder's and then each file's name.
    FileJob job;
    job.rel = task.raw_rel;
    if (!job.rel.empty() && !job.rel.ends_with('/')) job.rel += '/';
    job.name_at = job.rel.size();
    for (auto& file : files) {
      job.rel.resize(job.name_at);
      job.rel += file.name;
      job.refused = file.refused;
      FileOutcome outcome;
      run_job(job, outcome, place_, task.fd.get());
      CodebaseNode& node = children.emplace_back();
      node.name = std::move(file.name);
      node.kind = CodebaseNode::Kind::FILE;
      node.mime = std::move(outcome.mime);
      node.tokens = outcome.tokens;
      if (!outcome.learned) continue;
      out.learned.push_back(std::move(*outcome.learned));
      if (outcome.stat && out.learned.size() <= UINT32_MAX) {
        out.stats.push_back(*outcome.stat);
        out.stat_learned.push_back(static_cast<std::uint32_t>(out.learned.size() - 1));
      }
    }
    task.fd.reset();
    for (auto& dir : dirs) {
      if (!dir.later) {
        dir.walked.name = std::move(dir.name);
        children.push_back(std::move(dir.walked));
        continue;
      }
      CodebaseNode& node = children.emplace_back();
      node.name = std::move(dir.name);
      node.kind = CodebaseNode::Kind::DIRECTORY;
    }
    // Handed over once `children` is whole: its elements stay where they are until the end.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if (!dirs[i].later) continue;
      dirs[i].later->node = &children[files.size() + i];
      hand_over(std::move(*dirs[i].later));
    }
  }

  // 0 when the folder's entries can be looked up (it grants search), else the errno of asking.
  static int searchable(const Folder& folder) {
    const bool held = folder.fd.get() >= 0;
    return ::faccessat(held ? folder.fd.get() : AT_FDCWD, held ? "." : folder.full.c_str(), X_OK,
                       AT_EACCESS) == 0
               ? 0
               : errno;
  }

  // The listing's kind serves for a folder or a file of a folder that grants search (one that
  // does not gives every entry its EACCES, as a stat would); a link or an unknown kind, or an
  // entry whose folder could not be asked, is stat'ed: as a link first, then links followed.
  Examined examine(Folder& folder, int at, const char* name, unsigned char type,
                   std::size_t full_size) {
    Examined x;
    // No call takes a path this long, so nothing could open the entry by the tree's path.
    if (full_size >= PATH_MAX) {
      x.error = ENAMETOOLONG;
      return x;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) {
      if (folder.search < 0) folder.search = searchable(folder);
      if (folder.search == 0 || folder.search == EACCES) {
        x.error = folder.search;
        x.directory = x.error == 0 && type == DT_DIR;
        return x;
      }
    }
    if (type == DT_LNK) {
      x.link = true;
    } else if (::fstatat(at, name, &x.st, AT_SYMLINK_NOFOLLOW) == 0) {
      x.link = S_ISLNK(x.st.st_mode);
      x.stated = !x.link;
    }
    if (!x.stated) {
      if (::fstatat(at, name, &x.st, 0) == 0)
        x.stated = true;
      else
        x.error = errno;
    }
    x.directory = x.stated && S_ISDIR(x.st.st_mode);
    return x;
  }

  // One entry that the ignore list lets through: a file job, a folder walked, or a warning.
  void visit(Folder& folder, const char* raw, unsigned char type, Found&& found,
             const std::string& child_rel, const std::vector<Identity>& chain,
             std::vector<FoundFile>& files, std::vector<FoundDir>& dirs, Out& out) {
    // The entry's full path, made when it is needed: for the warnings, for a link's target, for a
    // folder walked, and as the calls' name once the folder is released.
    std::string full;
    const auto full_path = [&]() -> const std::string& {
      if (full.empty()) full = utils::join_rel(folder.full, raw);
      return full;
    };
    const bool held = folder.fd.get() >= 0;
    const int at = held ? folder.fd.get() : AT_FDCWD;
    const char* name = held ? raw : full_path().c_str();
    const bool separated = folder.full.empty() || folder.full.ends_with('/');
    Examined x = examine(folder, at, name, type,
                         folder.full.size() + (separated ? 0 : 1) + std::strlen(raw));
    // A link that leads back to itself, at once or through others, names nothing: every later
    // step would only meet the same error.
    if (x.error == ELOOP) {
      logging::warning("Not scanning {}: its links form a loop.", full_path());
      return;
    }
    // An entry that cannot be examined (a path too long, no search permission, a failing disk)
    // may be a folder of the project: what lies below it is unknown, as for a folder that cannot
    // be listed. Only a missing target (a broken link) is a file node.
    if (x.error != 0 && x.error != ENOENT && x.error != ENOTDIR) {
      logging::warning("Not scanning {}: {}.", full_path(), rt::errno_text(x.error));
      out.unlisted.push_back(child_rel);
      return;
    }
    bool leads_out = false;
    if (x.link && x.error == 0) {
      const auto target = real_path(full_path());
      leads_out = !target || !misc::is_at_or_below(real_root_, *target);
      if (!leads_out &&
          (std::any_of(metadata_real_.begin(), metadata_real_.end(),
                       [&](const fs::path& f) { return misc::is_at_or_below(f, *target); }) ||
           names_metadata(target->lexically_relative(real_root_)))) {
        logging::warning("Not scanning {}: its link leads into a folder that is never scanned.",
                         full_path());
        return;
      }
    }

    if (x.directory) {
      if (leads_out) {
        logging::warning("Not scanning {}: its link leads outside the project.", full_path());
        return;
      }
      // A folder the listing named is opened as one, not through a link that replaced it.
      rt::UniqueFd child(::openat(at, name, FOLDER_FLAGS | (x.link ? 0 : O_NOFOLLOW)));
      struct stat st{};
      int open_error = 0;
      if (child.get() < 0 || ::fstat(child.get(), &st) != 0) {
        open_error = errno;
        child.reset();
        // What it is now, and its identity for the checks below, from a stat.
        if (!x.stated)
          return visit(folder, raw, DT_UNKNOWN, std::move(found), child_rel, chain, files, dirs,
                       out);
        st = x.st;
      }
      const Identity id = identity_of(st);
      if (std::find(metadata_.begin(), metadata_.end(), id) != metadata_.end()) return;
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
        logging::warning("Not scanning {}: it leads back to {}, which is already being scanned.",
                         full_path(), real_path(full_path()).value_or(full_path()).string());
        return;
      }
      if (open_error != 0) return not_listed(full_path(), child_rel, open_error, out);
      Task sub{std::move(child), full_path(),      utils::join_rel(folder.raw_rel, raw),
               child_rel,        folder.depth + 1, chain};
      sub.chain.push_back(id);
      FoundDir dir{std::move(found), std::nullopt, {}};
      if (queued_.fetch_add(1) < queue_limit_) {
        sub.queued = true;
        dir.later = std::move(sub);
        dirs.push_back(std::move(dir));
        return;
      }
      --queued_;
      sub.node = &dir.walked;
      walk(std::move(sub), out);
      if (!dir.walked.children.empty()) dirs.push_back(std::move(dir));
      return;
    }
    files.push_back(FoundFile{std::move(found), leads_out});
  }

  // False for a folder that is empty once its empty folders are dropped, which is then dropped
  // itself: a folder the walk could not list, or whose entries are all ignored, shows nothing.
  static bool keep(CodebaseNode& node) {
    if (!node.is_directory()) return true;
    std::erase_if(node.children, [](CodebaseNode& child) { return !keep(child); });
    return !node.children.empty();
  }

  fs::path root_;
  fs::path real_root_;
  const utils::PathPatterns& ignore_;
  // True when a component of `rel` is one of the names never entered.
  bool names_metadata(const fs::path& rel) const {
    return std::any_of(rel.begin(), rel.end(), [&](const fs::path& part) {
      return std::find(metadata_names_.begin(), metadata_names_.end(), part.string()) !=
             metadata_names_.end();
    });
  }

  std::vector<std::string> metadata_names_;
  std::vector<Identity> metadata_;
  std::vector<fs::path> metadata_real_;  // the real paths of those folders
  const JobPlace& place_;

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<Task> queue_;  // folders handed over, taken last first
  std::size_t busy_ = 0;     // threads walking a folder, which may hand over more
  std::exception_ptr failure_;
  std::atomic<std::size_t> queued_{0};
  const std::size_t queue_limit_ = queued_folders();
};

std::vector<std::string> ignore_patterns(const utils::Json& config) {
  return utils::pattern_list_setting(config, "ignore");
}

}  // namespace

namespace detail {

std::optional<CodebaseNode> scan_tree(const fs::path& root, const fs::path& directory,
                                      const utils::PathPatterns& ignore,
                                      std::vector<std::string>* unlisted) {
  const auto walk_start = Clock::now();
  const std::int64_t trusted_before =
      realtime_ns() - std::chrono::nanoseconds(detail::RACY_WINDOW).count();
  const MemoPtr known = memo_now();
  std::string rel;
  if (directory != root) rel = fs::path(directory).lexically_relative(root).generic_string();
  if (rel == ".") rel.clear();
  // Open until the file jobs end: they open their files relative to it.
  const rt::UniqueFd start(::open(directory.c_str(), FOLDER_FLAGS));
  const int start_error = start.get() < 0 ? errno : 0;
  for (auto* sum : {&read_ns, &hash_ns, &type_ns, &token_ns}) *sum = 0;
  hits = 0;
  unchanged = 0;
  const std::size_t width = rt::usable_cpus();
  const std::string start_full = directory.string();
  const JobPlace place{start.get(), start_full, env::MAX_COUNTED_FILE_BYTES(), *known,
                       trusted_before};
  Walker walker(root, ignore, place);
  std::vector<Walker::Out> outs;
  auto node = walker.walk_start(directory, rel, start, start_error, width, outs);
  if (unlisted != nullptr) {
    unlisted->clear();
    for (auto& out : outs)
      for (auto& folder : out.unlisted) unlisted->push_back(std::move(folder));
    // In one order whichever thread met them.
    std::sort(unlisted->begin(), unlisted->end());
  }
  std::size_t files = 0;
  for (const auto& out : outs) files += out.files;
  {
    std::lock_guard lock(stats_mutex);
    last_stats = {std::chrono::duration<double>(Clock::now() - walk_start).count(),
                  read_ns * 1e-9,
                  hash_ns * 1e-9,
                  type_ns * 1e-9,
                  token_ns * 1e-9,
                  files,
                  hits.load(),
                  unchanged.load(),
                  width};
  }
  if (!node) return std::nullopt;
  // Every file taken as unchanged, one for each inode the last scan kept: this scan would keep
  // the same stat data and contents, so the memo stays as it is.
  if (unchanged == files && files == known->stats.size()) return node;
  std::vector<Learned> learned;
  std::vector<StatEntry> stats;
  std::size_t learned_count = 0, stat_count = 0;
  for (const auto& out : outs) {
    learned_count += out.learned.size();
    stat_count += out.stats.size();
  }
  std::vector<std::uint32_t> stat_learned;
  learned.reserve(learned_count);
  stats.reserve(stat_count);
  stat_learned.reserve(stat_count);
  for (auto& out : outs) {
    const std::size_t offset = learned.size();
    if (offset + out.learned.size() > UINT32_MAX) break;  // beyond the indices: not kept
    std::move(out.learned.begin(), out.learned.end(), std::back_inserter(learned));
    stats.insert(stats.end(), out.stats.begin(), out.stats.end());
    for (const std::uint32_t i : out.stat_learned)
      stat_learned.push_back(static_cast<std::uint32_t>(offset + i));
  }
  replace_memo(std::move(learned), std::move(stats), stat_learned);
  return node;
}

ScanStats last_scan_stats() {
  std::lock_guard lock(stats_mutex);
  return last_stats;
}

std::size_t memo_size() {
  return memo_now()->entries.size();
}

void clear_memo() {
  auto empty = std::make_shared<const Memo>();
  std::lock_guard lock(memo_mutex);
  memo = std::move(empty);
}

}  // namespace detail

env::CodebaseTree scan_codebase(env::App& app) {
  auto config = utils::load_project_config();
  // The field belongs to the loop: the assignment is handed there, and the scan works on its copy.
  if (rt::on_loop_thread()) {
    app.project_config = config;
  } else {
    rt::post_to_loop([&app, config] { app.project_config = config; });
  }
  const utils::PathPatterns ignore(ignore_patterns(config));
  std::vector<std::string> unlisted;
  auto node = detail::scan_tree(app.project_root, app.project_root, ignore, &unlisted);
  auto root = std::make_shared<CodebaseNode>();
  if (node) *root = std::move(*node);
  root->unlisted = std::move(unlisted);
  root->name.clear();
  root->kind = CodebaseNode::Kind::DIRECTORY;
  if (logging::enabled(logging::Level::DEBUG)) {
    std::string drawing = "Codebase structure:\n";
    const auto lines = utils::build_tree(root.get());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) drawing += '\n';
      drawing += lines[i];
    }
    logging::debug("{}", drawing);
  }
  return root;
}

std::optional<CodebaseNode> scan_directory(env::App& app, const fs::path& directory) {
  const auto config = app.project_config.value_or(utils::Json::object());
  const utils::PathPatterns ignore(ignore_patterns(config));
  return detail::scan_tree(app.project_root, directory, ignore);
}

std::string get_mime_type(const fs::path& file_path) {
  const std::string shown = file_path.string();
  std::string bytes;
  try {
    // The detection looks at the leading bytes only, so a large file is never read whole.
    misc::ReadableFile(file_path, shown).read_some(bytes, misc::MIME_SNIFF_BYTES);
  } catch (const std::exception& e) {
    logging::warning(
        "Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.", shown,
        e.what());
    return std::string(TEXT_PLAIN);
  }
  misc::ContentType content;
  bool sound = true;
  return content_type(bytes, shown, content, sound);
}

}  // namespace velkor::scan_codebase
