/*
 * Replaces exact text in one project file after counting how often the old text occurs. patch_file
 * turns the JSON arguments into text, resolves the place, checkpoints the file and reads it, then
 * compares the count with what the caller expects; a mismatch returns before the content is
 * rewritten. On a match, replace_all builds the new content in memory and
 * file_edits::write_replacements gets it with the count and the goal record. count_of and
 * replace_all must agree on what an occurrence is, since the count handed on comes from one and
 * the edit from the other.
 */
#include "velkor/ai/tools/patch_file.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::patch_file {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace text = platform::text;

namespace {

// Returns its argument after logging it, so that a refusal can be logged and returned in one
// statement.
std::string answer(std::string result) {
  logging::info("[TOOL] patch_file : {}", result);
  return result;
}

// Occurrences counted as Python's str.count: non-overlapping from the left; the empty text
// occurs between every two code points and at both ends.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  // Code points, not bytes: "aé" is three bytes but gives 2 + 1 = 3, the number of insertions
  // replace_all makes for it.
  if (needle.empty()) return text::length(haystack) + 1;
  std::size_t n = 0;
  // The search resumes behind the whole match, so "aa" in "aaaaa" is found at 0 and 2 and counts
  // 2.
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Every occurrence replaced, left to right, the inserted text never searched again.
std::string replace_all(const std::string& haystack, const std::string& needle,
                        const std::string& with) {
  std::string out;
  // Room for about one replacement; the string grows by itself when there are more.
  out.reserve(haystack.size() + with.size());
  if (needle.empty()) {
    // Between code points only, never inside a UTF-8 sequence.
    out += with;
    for (std::size_t i = 0; i < haystack.size();) {
      std::size_t j = i + 1;
      while (j < haystack.size() && (static_cast<unsigned char>(haystack[j]) & 0xC0) == 0x80) ++j;
      out.append(haystack, i, j - i);
      out += with;
      i = j;
    }
    return out;
  }
  std::size_t last = 0;
  // The search runs over `haystack` and never over `out`: "a" replaced by "aa" in "aba" gives
  // "aabaa" and ends.
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, last)) {
    out.append(haystack, last, at - last);
    out += with;
    last = at + needle.size();
  }
  // After a match at the very end `last` equals the size, and the append adds nothing.
  out.append(haystack, last);
  return out;
}

}  // namespace

std::string patch_file(env::App& app, const Json& filepath, const Json& old_string,
                       const Json& new_string, const Json& expected_replacements) {
  // Taken outside the try, so an exception here reaches the caller instead of becoming a result
  // text.
  const auto record = app.issue();
  const std::string given = text::py_str(filepath);
  logging::info("[TOOL] patch_file('{}')", given);
  try {
    const std::string& path = tool_arguments::arg_text(filepath, "filepath");
    const std::string& old_text = tool_arguments::arg_text(old_string, "old_string");
    const std::string& new_text = tool_arguments::arg_text(new_string, "new_string");
    const std::optional<std::int64_t> expected =
        tool_arguments::arg_optional_int(expected_replacements, "expected_replacements");
    const auto place = file_edits::editable_place(app.project_root, path, false);
    // Must come before the write, so that the checkpoint sees the file as it was before this edit.
    checkpoints::add_file_to_checkpoint(app, place, checkpoints::FileChange::EDIT);
    if (!file_edits::names_regular_file(place))
      return answer("Error: File not found at '" + path + "'");
    const std::string content = misc::read_text(place.target, place.shown.string());
    const std::size_t count = count_of(content, old_text);
    const std::string not_found =
        "Error: `old_string` not found in '" + path + "'. No changes made.";
    // Without an expected count only a single match will do. With one, the sign is tested before
    // the cast, because -1 as an unsigned number would be huge.
    if (!expected) {
      if (count == 0) return answer(not_found);
      if (count > 1) {
        return answer("Error: Found " + std::to_string(count) +
                      " occurrences of `old_string` in '" + path +
                      "', but expected 1. Please provide a more specific `old_string` to ensure a "
                      "unique match, or specify `expected_replacements`.");
      }
    } else if (*expected < 0 || static_cast<std::uint64_t>(*expected) != count) {
      return answer("Error: Found " + std::to_string(count) + " occurrences of `old_string` in '" +
                    path + "', but `expected_replacements` was set to " +
                    std::to_string(*expected) + ". No changes made.");
    }
    // Reached with 0 only when `expected_replacements` was 0 as well: the counts agree, but there
    // is nothing to write.
    if (count == 0) return answer(not_found);
    return file_edits::write_replacements(app, "patch_file", place, path,
                                          replace_all(content, old_text, new_text), count, record);
  } catch (const std::exception& e) {
    // Names the file by `given`, which exists even when `filepath` was not text and `path` was
    // never set.
    const std::string result =
        "An error occurred during patch_file in '" + given + "': " + e.what();
    logging::error("[TOOL] patch_file : {}", result);
    file_edits::report_failed_change(record, given, result);
    return result;
  }
}

}  // namespace velkor::ai::tools::patch_file
