/*
 * Reads a range of lines from a project file and returns it as text for the model. The arguments
 * are checked and clamped first, then the file is streamed line by line, keeping the wanted lines
 * and counting them all. If lines remain after the range, a notice with the counts is appended.
 * Failures caught here also come back as text, so the model can read them and try again.
 */
#include "velkor/ai/tools/view_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::tools::view_file {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace text = platform::text;

namespace {

// Atomic because set_buffer_size may store a new value while a read on another thread loads it.
std::atomic<std::size_t> buffer_size{misc::TEXT_BUFFER_SIZE};

// Logs the full text it returns, so it is used for the short error replies; for file contents only
// the line count is logged.
std::string answer(std::string result) {
  logging::info("[TOOL] view_file : {}", result);
  return result;
}

}  // namespace

std::string view_file(env::App& app, const Json& filepath, const Json& start_line,
                      const Json& end_line) {
  logging::info("[TOOL] view_file({}, {}, {})", text::py_str(filepath), text::py_str(start_line),
                text::py_str(end_line));
  try {
    const std::string& path = tool_arguments::arg_text(filepath, "filepath");
    std::int64_t first = tool_arguments::arg_int(start_line, "start_line");
    std::int64_t last = tool_arguments::arg_int(end_line, "end_line");
    // A start of 0 or -5 becomes 1, and a negative end becomes 0. As the start is then at least 1,
    // an end of 0 or less always gives the error below.
    first = std::max<std::int64_t>(first, 1);
    last = std::max<std::int64_t>(last, 0);
    if (last < first) {
      return answer("ERROR: end_line (" + std::to_string(last) + ") is less than start_line (" +
                    std::to_string(first) + ").");
    }
    std::string content;
    std::int64_t total = 0, kept = 0;
    try {
      const auto place = file_edits::readable_place(app.project_root, path);
      misc::read_text_lines(
          place.target, place.shown.string(),
          [&](std::string_view line) {
            // Counting goes on past `last`, since the notice needs the file's total; the whole
            // file is therefore read even for a small range.
            ++total;
            if (total >= first && total <= last) {
              content.append(line);
              ++kept;
            }
          },
          buffer_size.load());
    } catch (const platform::runtime::FileError& e) {
      // Only a missing file gets its own wording; other file errors are rethrown towards the outer
      // handler.
      if (e.errnum() == ENOENT) return answer("File not found: " + path);
      throw;
    }
    logging::info("[TOOL] view_file : {} lines read from '{}'", kept, path);
    verbose_message::verbose_message(app, "Studying file `" + path + "`");
    // Nothing follows the range, so no notice is needed. An empty file, or a start beyond the last
    // line with the end beyond it too, gives an empty text.
    if (total <= last) return content;
    // Trailing blank space is cut so that the notice stands one empty line below the text. With
    // the defaults, a file of 2500 lines reports 2000 read and 500 remaining.
    std::string result = text::rstrip(content);
    result +=
        "\n\n[--- File content truncated by velkor ---]\nLines read: " + std::to_string(kept) +
        " (from line " + std::to_string(first) + " to " + std::to_string(last) +
        ")\nRemaining lines in file: " + std::to_string(total - last) +
        "\nTotal lines in file: " + std::to_string(total) +
        "\n\nCall view_file again with updated start_line and end_line parameters to read "
        "more of the file.";
    return result;
  } catch (const std::exception& e) {
    return answer(std::string("Error getting file contents: ") + e.what());
  }
}

namespace detail {
void set_buffer_size(std::size_t bytes) {
  // Zero restores the default size; reads that have already loaded the old size keep it.
  buffer_size.store(bytes == 0 ? misc::TEXT_BUFFER_SIZE : bytes);
}
}  // namespace detail

}  // namespace velkor::ai::tools::view_file
