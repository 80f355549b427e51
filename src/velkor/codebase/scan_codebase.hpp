#pragma once
// The codebase scan: the project directory as a tree of directory and file nodes, each file with
// its content type and token count. The walk never leaves the project (links that lead out are
// neither entered nor read), skips a directory that leads back to one it is inside, never enters
// a `.git` or `.velkor` entry at any depth nor velkor's own folders wherever they lie (also not
// through a link, and a link into one is skipped), skips an entry it cannot examine (with a
// warning), and opens regular files only; each file is read once, and the per-file work runs on
// the worker pool. A file whose stat data is what the last scan recorded when it read it, and
// that was not changed too close to that read to tell (see `detail::RACY_WINDOW`), is taken as
// unchanged without being opened.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::scan_codebase {

// Loads the project configuration, hands it to `app.project_config` on the loop (at once when
// called there; still when the awaiting task was cancelled), then scans `app.project_root` with
// the loaded copy's `ignore` patterns. The root's `unlisted` names the folders that could not be
// listed; the entries left out with a warning are summed up in one yellow line of the pane
// (`detail::left_out_text`), printed on the loop. Errors of the configuration load and of the
// `ignore` setting reach the caller.
// Blocking: run it on the worker pool.
env::CodebaseTree scan_codebase(env::App& app);

// The node of `directory`, or nullopt when it yields no children or cannot be listed. Reads
// `app.project_root` and `app.project_config`: call it on the loop thread.
std::optional<env::CodebaseNode> scan_directory(env::App& app,
                                                const std::filesystem::path& directory);

// The content type of one file: the content detection (text content takes the name's type when
// that is a text type, else "text/plain"; other content libmagic's answer), then the name guess,
// then "text/plain"; every error falls back to "text/plain" with its log line.
std::string get_mime_type(const std::filesystem::path& file_path);

namespace detail {

// An entry the scan left out with a warning (a name that is not UTF-8, a link loop, a folder it
// cannot list or an entry it cannot examine, a link out of the project or into a place never
// scanned): its path from the root ("" for the root; bytes that are not UTF-8 written "\xNN")
// and why.
struct LeftOut {
  std::string path;
  std::string why;
  bool operator==(const LeftOut&) const = default;
};

// The scan proper, touching no application state: `root` is the project root as given,
// `directory` the directory to scan (the root or below it). `unlisted`, when given, receives the
// relative paths ("" for the root) of the folders that could not be listed or examined;
// `left_out` every entry left out with a warning, in path order.
std::optional<env::CodebaseNode> scan_tree(const std::filesystem::path& root,
                                           const std::filesystem::path& directory,
                                           const utils::PathPatterns& ignore,
                                           std::vector<std::string>* unlisted = nullptr,
                                           std::vector<LeftOut>* left_out = nullptr);

// The pane's summary of what a scan left out: how many, the first three with why, and how many
// more; "" for none.
std::string left_out_text(const std::vector<LeftOut>& left_out);

// Where the last scan's time went: the walk with its file jobs (wall), and the per-file work
// summed over threads.
struct ScanStats {
  double walk_seconds = 0;
  double read_seconds = 0;
  double hash_seconds = 0;
  double type_seconds = 0;
  double token_seconds = 0;
  std::size_t files = 0;
  std::size_t memo_hits = 0;
  std::size_t unchanged = 0;  // taken as unchanged by their stat data, not opened
  std::size_t width = 0;      // threads of the walk
};
ScanStats last_scan_stats();

// The walk's threads at the next scans: `threads` (still fewer when descriptors are short), or the
// usable CPUs for 0, as at start; tests.
void force_walk_threads(std::size_t threads);

// A file's stat data is trusted at the next scan only when its modification and change times
// are both earlier than the start of the scan that read it by at least this much; otherwise it
// is read again. A write that lands in the same timestamp tick as the read (the kernel stamps
// files from a clock that lags the real one by up to a tick; FAT keeps two-second times) could
// otherwise leave the stat data as it was while the content changed.
inline constexpr std::chrono::nanoseconds RACY_WINDOW = std::chrono::seconds(2);
// The time the next scans take as their start for the racy window, asked at each scan, in place
// of the real clock's; null for the real clock (tests).
void set_scan_start(std::function<std::chrono::system_clock::time_point()> start);

// Entries of the content memo (the last scan's content digests); tests and the benchmark.
std::size_t memo_size();
// Clears the content memo and the files' stat data with it: the next scan reads every file.
void clear_memo();

}  // namespace detail
}  // namespace velkor::scan_codebase
