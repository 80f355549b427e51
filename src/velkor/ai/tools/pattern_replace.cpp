/*
 * Rewrites a project file by one regular-expression substitution held to a time limit. The file is
 * resolved, checkpointed and read first; the pattern is then compiled and applied to the text in
 * memory, so a bad pattern or a timeout ends in an answer without a write. The number of matches
 * decides whether file_edits::write_replacements is called. The time limit is one value shared by
 * all calls, which the setter in detail changes.
 */
#include "velkor/ai/tools/pattern_replace.hpp"

#include <atomic>
#include <chrono>
#include <exception>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::pattern_replace {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

constexpr double DEFAULT_DEADLINE_SECONDS = 10.0;
// Atomic, since the setter and the tool may run on different threads.
std::atomic<double> deadline_seconds{DEFAULT_DEADLINE_SECONDS};

std::string answer(std::string result) {
  logging::info("[TOOL] pattern_replace : {}", result);
  return result;
}

}  // namespace

std::string pattern_replace(env::App& app, const Json& filepath, const Json& regex_pattern,
                            const Json& replace_string) {
  // Outside the try, so an exception here goes to the caller; later failures are reported against
  // this record.
  const auto record = app.issue();
  const std::string given = text::py_str(filepath);
  logging::info("[TOOL] pattern_replace('{}', '{}', '{}')", given, text::py_str(regex_pattern),
                text::py_str(replace_string));
  try {
    const std::string& path = tool_arguments::arg_text(filepath, "filepath");
    const std::string& pattern = tool_arguments::arg_text(regex_pattern, "regex_pattern");
    const std::string& replacement = tool_arguments::arg_text(replace_string, "replace_string");
    const auto place = file_edits::editable_place(app.project_root, path, false);
    checkpoints::add_file_to_checkpoint(app, place, checkpoints::FileChange::EDIT);
    if (!file_edits::names_regular_file(place))
      return answer("Error: File not found at '" + path + "'");
    const std::string content = misc::read_text(place.target, place.shown.string());
    std::string updated;
    std::size_t n = 0;
    // Loaded once, so the deadline and the seconds named in the timeout answer agree even if the
    // setter runs in between.
    const double seconds = deadline_seconds.load();
    // The errors caught here are answered as a fault of the pattern, without report_failed_change;
    // other exceptions go on to the outer handler.
    try {
      const text::Regex re(pattern);
      text::SubBounds bounds;
      // The steady clock is not moved by changes of the system time. The cast turns fractional
      // seconds such as 0.25 into the clock's own ticks.
      bounds.deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
      updated = re.sub_bounded(replacement, content, bounds, &n);
    } catch (const rt::TimeoutError&) {
      return answer("Error: Invalid regular expression pattern: matching took longer than " +
                    text::seconds_text(seconds) + " seconds");
    } catch (const rt::ValueError& e) {
      return answer(std::string("Error: Invalid regular expression pattern: ") + e.what());
    } catch (const rt::RuntimeError& e) {
      return answer(std::string("Error: Invalid regular expression pattern: ") + e.what());
    }
    // Decided by the count, not by comparing the texts: a match replaced by itself still goes on
    // to the write.
    if (n == 0)
      return answer("No occurrences of the pattern were found in '" + path + "'. No changes made.");
    return file_edits::write_replacements(app, "pattern_replace", place, path, updated, n, record);
  } catch (const std::exception& e) {
    const std::string result =
        "An error occurred during find and replace in '" + given + "': " + e.what();
    logging::error("[TOOL] pattern_replace : {}", result);
    file_edits::report_failed_change(record, given, result);
    return result;
  }
}

namespace detail {
void set_deadline_seconds(double seconds) {
  // Negative values restore the default too: -1 gives 10 seconds.
  deadline_seconds.store(seconds <= 0 ? DEFAULT_DEADLINE_SECONDS : seconds);
}
}  // namespace detail

}  // namespace velkor::ai::tools::pattern_replace
