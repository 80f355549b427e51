/*
 * Deletes one entry of the project and notes the change. The place is resolved, checkpointed and
 * checked to be a regular file before the unlink, and the goal record and the user hear of a
 * success only after it. An exception on the way, a failed unlink included, becomes an error text
 * that is logged and passed to report_failed_change.
 */
#include "velkor/ai/tools/remove_file.hpp"

#include <unistd.h>

#include <cerrno>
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
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::remove_file {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace text = platform::text;

std::string remove_file(env::App& app, const Json& filepath) {
  const auto record = app.issue();
  const std::string given = text::py_str(filepath);
  logging::info("[TOOL] remove_file('{}')", given);
  try {
    const std::string& path = tool_arguments::arg_text(filepath, "filepath");
    const auto place = file_edits::editable_place(app.project_root, path, false);
    // Has to precede the unlink, after which the entry could no longer be read through this path.
    checkpoints::add_file_to_checkpoint(app, place, checkpoints::FileChange::REMOVE);
    if (!file_edits::names_regular_file(place)) return "Error: File not found at '" + path + "'";
    // The entry itself goes: a link is removed, the file it points to stays.
    if (::unlink(place.entry.c_str()) != 0)
      throw platform::runtime::FileError(errno, place.shown.string());
    env::GoalRecord& changed = env::require_issue(record);
    // Records the entry, not the target, because for a link it is the link that has gone.
    changed.add_modified_file(misc::relative_to_root(place, place.entry));
    changed.note_change(path, true);
    const std::string result = "Successfully deleted file: " + path;
    logging::info("[TOOL] remove_file : {}", result);
    verbose_message::verbose_message(app, "Deleting file `" + path + "`");
    return result;
  } catch (const std::exception& e) {
    // `given` was made before the try, so the message can name even an argument that was not text.
    const std::string result = "Error deleting file '" + given + "': " + e.what();
    logging::error("[TOOL] remove_file : {}", result);
    file_edits::report_failed_change(record, given, result);
    return result;
  }
}

}  // namespace velkor::ai::tools::remove_file
