// Files to summarise: the text files whose checksum differs from their stored entry, and the line
// count stored with each summary.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::summarise_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::size_t CHECKSUM_BLOCK = 8192;

}  // namespace

std::optional<std::string> gen_checksum(const fs::path& file_path, std::string_view algorithm) {
  auto hasher = misc::Hasher::create(algorithm);
  if (!hasher) {
    logging::error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
    return std::nullopt;
  }
  const std::string shown = file_path.string();
  std::optional<misc::ReadableFile> file;
  try {
    file.emplace(file_path, shown);
  } catch (const rt::FileError& e) {
    if (e.errnum() != ENOENT) throw;
    logging::warning("Checksum generation: File \"{}\" not found.", shown);
    return std::nullopt;
  }
  char block[CHECKSUM_BLOCK];
  for (;;) {
    const ssize_t n = ::read(file->fd(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw rt::FileError(errno, shown);
    }
    if (n == 0) break;
    hasher->update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  return hasher->hex_digest();
}

namespace detail {

fs::path real_or_given(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return ec ? path : real;
}

namespace {

// The checksum of a file the scan did not read whole (or a tree no scan made), looked at and read
// again through the project's resolver; nullopt when it is no file to summarise.
std::optional<std::optional<std::string>> checksum_read_again(const fs::path& root,
                                                              const std::string& key,
                                                              const misc::ProtectedPlaces& places,
                                                              std::uint64_t limit) {
  try {
    // Through the project's resolver: a link that leads out of the project, or a file in a
    // protected place, is no project file.
    const auto place = misc::resolve_confined(root, key, places);
    if (place.is_protected) return std::nullopt;
    const fs::path& target = place.target;
    if (!misc::is_regular_file(target)) return std::nullopt;
    // What the scan did not count is not summarised either: it would be read whole.
    std::error_code size_error;
    if (const auto size = fs::file_size(target, size_error); !size_error && size > limit) {
      logging::info("Not summarising {}: larger than {}.", key, text::byte_size_text(limit));
      return std::nullopt;
    }
    return gen_checksum(target);
  } catch (const misc::PathError&) {
    return std::nullopt;
  } catch (const rt::FileError& e) {
    // A file that cannot be looked at or read (a loop or a path too long made after the
    // scan, no permission, a failing disk): one file less, not a failed selection.
    if (e.errnum() == ELOOP)
      logging::warning("Not summarising {}: its links form a loop.", key);
    else
      logging::warning("Not summarising {}: {}.", key, e.what());
    return std::nullopt;
  } catch (const misc::NotRegularFileError& e) {
    logging::warning("Not summarising {}: {}.", key, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::vector<FileRecord> select_files(const env::CodebaseNode* tree, const fs::path& project_root,
                                     env::SummariesMap& codebase_summaries) {
  std::vector<FileRecord> result;
  try {
    const fs::path root = real_or_given(project_root);
    const std::uint64_t limit = env::MAX_COUNTED_FILE_BYTES();
    std::optional<misc::ProtectedPlaces> places;
    for (const auto& item : utils::iterate_tree(tree)) {
      const env::CodebaseNode& node = *item.node;
      if (node.is_directory()) continue;
      if (!utils::is_text_mime(node.mime)) continue;
      const std::string key = item.rel_path();
      // The scan has just read and hashed the file whole, inside the project and outside the
      // protected places: its digest is the fresh checksum, with no second read.
      std::optional<std::string> checksum;
      if (node.sha256) {
        checksum = misc::sha256_hex(*node.sha256);
      } else {
        if (!places) places = env::protected_places();
        auto again = checksum_read_again(root, key, *places, limit);
        if (!again) continue;
        checksum = std::move(*again);
      }
      auto found = codebase_summaries.find(key);
      if (found != codebase_summaries.end() && !found->second.empty()) {
        const std::optional<std::string> stored = found->second.checksum.value_or(std::nullopt);
        if (stored == checksum) continue;
      }
      result.push_back({key, node.tokens});
      codebase_summaries[key].checksum = checksum;
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("Problem finding files to summarise: ") + e.what();
    logging::log_exception(logging::Level::ERROR, std::current_exception(), "{}", message);
    throw rt::with_cause(rt::RuntimeError(message), std::current_exception());
  }
  return result;
}

std::optional<std::int64_t> get_num_lines(const std::string& filepath) {
  try {
    const fs::path cwd = real_or_given(fs::current_path());
    const auto place = misc::resolve_confined(cwd, filepath);
    const std::string content =
        text::decode_text_file(misc::read_regular_file(place.target, place.shown.string()));
    std::int64_t lines = 0;
    for (const char c : content)
      if (c == '\n') ++lines;
    if (!content.empty() && content.back() != '\n') ++lines;
    return lines;
  } catch (const std::exception& e) {
    logging::warning("Could not count lines for {}: {}", filepath, e.what());
    return std::nullopt;
  }
}

}  // namespace detail

std::vector<FileRecord> get_files_to_summarise(env::App& app,
                                               env::SummariesMap& codebase_summaries) {
  return detail::select_files(app.codebase_structure.get(), app.project_root, codebase_summaries);
}

}  // namespace velkor::summarise_codebase
