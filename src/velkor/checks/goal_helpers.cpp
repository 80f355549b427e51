// The texts the goal steps put into their prompts: the cleaned selection, the file manifest, the
// files' contents and the answered questions.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::goal_helpers {
namespace fs = std::filesystem;
namespace misc = platform::misc;
namespace runtime = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::string_view NO_FILES = "(no files)";
// Bytes looked at for a NUL before a file counts as binary.
constexpr std::size_t BINARY_PROBE = 8000;

// Blanks go first, since a leading one would hide the "./": " ././src/a.cpp" becomes "src/a.cpp".
// "../a.cpp" stays as it is.
std::string clean_selection(std::string_view entry) {
  std::string path = text::strip(entry);
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(rest);
}

// Lexically outside: absolute, or a ".." component anywhere.
bool outside_project(std::string_view path) {
  if (path.starts_with("/")) return true;
  std::size_t start = 0;
  // Whole components are compared, so "src/../a" is outside while "a..b/c" is not. Each pass moves
  // `start` beyond the next slash, and after the last component it is size + 1, which ends the
  // loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The whole content of an opened regular file as bytes.
std::string read_all(const misc::ReadableFile& file) {
  std::string bytes;
  // The size is only a hint for the allocation. The loop reads until the end of the file, so one
  // that has grown or shrunk since it was opened is still read to its current end.
  bytes.reserve(static_cast<std::size_t>(file.size()));
  char buf[64 * 1024];
  while (true) {
    ssize_t n;
    do {
      n = ::read(file.fd(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw runtime::FileError(errno, file.shown());
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Any other character resets the run, so "a``b```" gives 3.
std::size_t longest_backtick_run(std::string_view s) {
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

void append_not_shown(std::string& out, std::string_view path, std::string_view reason) {
  out += "### ";
  out += path;
  out += "\n(not shown: ";
  out += reason;
  out += ')';
}

void append_file_block(std::string& out, const std::string& path, const fs::path& root) {
  if (outside_project(path)) return append_not_shown(out, path, "outside the project");
  std::string bytes;
  try {
    // The place is resolved and checked before anything is opened, and the open uses that resolved
    // target; the path as given serves the messages.
    const auto place = misc::resolve_confined(root, path, env::protected_places());
    misc::require_unprotected(place, path, "do not read files");
    misc::ReadableFile file(place.target, path);
    bytes = read_all(file);
  } catch (const std::exception& e) {
    // A failure becomes a note in the file's own place, so one unreadable file does not cost the
    // prompt the others.
    return append_not_shown(out, path, e.what());
  }
  // The probe looks at the raw bytes, before the UTF-8 repair. `substr` clamps its length, so a
  // file shorter than the probe, even an empty one, needs no special case.
  if (std::string_view(bytes).substr(0, BINARY_PROBE).find('\0') != std::string_view::npos)
    return append_not_shown(out, path, "binary file");
  std::string body = text::repair_utf8(bytes);
  // The closing fence has to start a line of its own. An empty body gets no line break, as the one
  // after the opening fence already does this.
  if (!body.empty() && body.back() != '\n') body += '\n';
  // A longest run of 1 gives max(3, 2) = 3 backticks and a run of 3 gives 4, so no run in the text
  // is long enough to close the block.
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(body) + 1), '`');
  out += "### ";
  out += path;
  out += '\n';
  out += fence;
  out += '\n';
  out += body;
  out += fence;
}

}  // namespace

std::vector<std::string> filter_selections(const env::CodebaseTree& tree,
                                           const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  if (!tree) return kept;
  const std::vector<std::string> all = utils::get_all_files(tree);
  // The set holds views into the strings of `all`, which must therefore stay alive and unchanged
  // until the loop ends.
  const std::unordered_set<std::string_view> known(all.begin(), all.end());
  std::unordered_set<std::string> seen;
  for (const auto& entry : paths) {
    std::string path = clean_selection(entry);
    if (!known.contains(path)) {
      runtime::logging::debug("Dropped selected path that is not a file of the codebase: {}",
                              entry);
      continue;
    }
    // Repeats are judged by the cleaned path, so "./a.cpp" after "a.cpp" is dropped. `insert`
    // copies the path into `seen`, which leaves the original free to be moved.
    if (seen.insert(path).second) kept.push_back(std::move(path));
  }
  return kept;
}

std::string gen_files_manifest(const std::vector<std::string>& files) {
  if (files.empty()) return std::string(NO_FILES);
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += '\n';
    out += "- ";
    out += f;
  }
  return out;
}

std::string get_multi_file_contents(const std::vector<std::string>& files,
                                    const fs::path& project_root) {
  if (files.empty()) return std::string(NO_FILES);
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += "\n\n";
    append_file_block(out, files[i], project_root);
  }
  return out;
}

std::string print_clarification(const std::vector<env::GoalRecord::ClarificationEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\n\n";
    const std::string n = std::to_string(i + 1);
    out += "Q" + n + ": " + entries[i].question + "\nA" + n + ": " + entries[i].answer;
  }
  return out;
}

std::string collate_deltas(const utils::Json& deltas) {
  // This test comes before the type test, so a falsy value that is not a list gives the sentence
  // instead of the error.
  if (!platform::misc::truthy(deltas)) return "No files were modified.";
  if (!deltas.is_array()) throw runtime::ValueError("The change records are not a list");
  // A value that is neither text nor null is written as JSON, so the number 12 appears as 12
  // rather than failing the whole prompt.
  const auto member_text = [](const utils::Json& record, std::string_view key) -> std::string {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : text::dumps(*it);
  };
  std::string out;
  for (const utils::Json& record : deltas) {
    if (!record.is_object()) throw runtime::ValueError("A change record is not an object");
    if (!out.empty()) out += "\n";
    out += "- `" + member_text(record, "filepath") + "`";
    const auto deleted = record.find("deleted");
    if (deleted != record.end() && platform::misc::truthy(*deleted)) out += " (deleted)";
    // The indent keeps the later lines of an explanation inside their list entry: "a\nb" becomes
    // "a", then "  b" on the next line.
    out += ": " + text::replace(member_text(record, "explanation"), "\n", "\n  ");
  }
  return out;
}

std::string repair_not_run_line(std::string_view repair, std::string_view error) {
  std::string line = "The " + std::string(repair) + " repair could not run: " + std::string(error);
  // The fixed words keep `line` from being empty even when `error` is, so `back()` has a character
  // to read. "timed out" gains a full stop; "Timed out!" stays unchanged.
  if (line.back() != '.' && line.back() != '!' && line.back() != '?') line += '.';
  return line;
}

}  // namespace velkor::goal_helpers
