// The scan's entry points: the project configuration's ignore list applied, the walk run from the
// scan's start, its threads' findings gathered, and the memo replaced with what they learned.
#include "velkor/codebase/scan_codebase.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
#include "velkor/codebase/scan_parts.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::scan_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
using env::CodebaseNode;
using namespace scan_parts;

namespace {

std::mutex stats_mutex;
detail::ScanStats last_stats;
std::atomic<std::size_t> forced_threads{0};
std::mutex start_mutex;
std::function<std::chrono::system_clock::time_point()> given_start;

// When the scan starts, as the racy window counts: the real clock's time, or the tests'.
std::int64_t scan_start_ns() {
  std::unique_lock lock(start_mutex);
  if (!given_start) return realtime_ns();
  const auto start = given_start();
  lock.unlock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
}

std::vector<std::string> ignore_patterns(const utils::Json& config) {
  return utils::pattern_list_setting(config, "ignore");
}

}  // namespace

namespace detail {

std::optional<CodebaseNode> scan_tree(const fs::path& root, const fs::path& directory,
                                      const utils::PathPatterns& ignore,
                                      std::vector<std::string>* unlisted,
                                      std::vector<LeftOut>* left_out) {
  const auto walk_start = Clock::now();
  const std::int64_t trusted_before =
      scan_start_ns() - std::chrono::nanoseconds(detail::RACY_WINDOW).count();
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
  const std::size_t forced = forced_threads.load();
  const std::size_t width = forced > 0 ? forced : rt::usable_cpus();
  const std::string start_full = directory.string();
  const JobPlace place{start.get(), start_full, env::MAX_COUNTED_FILE_BYTES(), *known,
                       trusted_before};
  std::vector<WalkOut> outs;
  auto node = walk_tree(root, ignore, place, directory, rel, start, start_error, width, outs);
  if (unlisted != nullptr) {
    unlisted->clear();
    for (auto& out : outs)
      for (auto& folder : out.unlisted) unlisted->push_back(std::move(folder));
    // In one order whichever thread met them.
    std::sort(unlisted->begin(), unlisted->end());
  }
  if (left_out != nullptr) {
    left_out->clear();
    for (auto& out : outs)
      for (auto& entry : out.left_out) left_out->push_back(std::move(entry));
    std::sort(left_out->begin(), left_out->end(),
              [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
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
                  outs.size()};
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

void set_scan_start(std::function<std::chrono::system_clock::time_point()> start) {
  std::lock_guard lock(start_mutex);
  given_start = std::move(start);
}

void force_walk_threads(std::size_t threads) {
  forced_threads = threads;
}

ScanStats last_scan_stats() {
  std::lock_guard lock(stats_mutex);
  return last_stats;
}

std::string left_out_text(const std::vector<LeftOut>& left_out) {
  constexpr std::size_t SHOWN = 3;
  if (left_out.empty()) return {};
  std::string text = "\nThe scan left out " + std::to_string(left_out.size()) +
                     (left_out.size() == 1 ? " entry: " : " entries: ");
  for (std::size_t i = 0; i < left_out.size() && i < SHOWN; ++i) {
    if (i > 0) text += "; ";
    text += (left_out[i].path.empty() ? "the project folder" : left_out[i].path) + " (" +
            left_out[i].why + ")";
  }
  if (left_out.size() > SHOWN) text += "; and " + std::to_string(left_out.size() - SHOWN) + " more";
  return text + ".";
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
  std::vector<detail::LeftOut> left_out;
  auto node = detail::scan_tree(app.project_root, app.project_root, ignore, &unlisted, &left_out);
  // Said once a scan: the log, which has a line for each, is off unless asked for.
  if (auto said = detail::left_out_text(left_out); !said.empty()) {
    if (rt::on_loop_thread())
      app.print(said, "yellow");
    else
      rt::post_to_loop([&app, said = std::move(said)] { app.print(said, "yellow"); });
  }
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
