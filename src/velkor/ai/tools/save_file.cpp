/*
 * Writes the whole contents of a project file, whether or not it exists yet. The place is resolved
 * and special files are refused before the checkpoint is touched; then come the parent
 * directories, the atomic replacement and the note in the goal record. An exception at one of
 * these steps skips the rest and becomes an error text.
 */
#include "velkor/ai/tools/save_file.hpp"

#include <exception>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/project_dirs.hpp"

namespace velkor::ai::tools::save_file {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace text = platform::text;

std::string save_file(env::App& app, const Json& filepath, const Json& contents) {
  const auto record = app.issue();
  const std::string given = text::py_str(filepath);
  logging::info("[TOOL] save_file('{}')", given);
  try {
    const std::string& path = tool_arguments::arg_text(filepath, "filepath");
    const std::string& bytes = tool_arguments::arg_text(contents, "contents");
    const auto place = file_edits::editable_place(app.project_root, path, true);
    // A FIFO opened for writing would block for ever; a directory cannot be replaced.
    misc::refuse_special_file(place.target, place.shown.string());
    // Stands before the replacement, so that the prior version is still there to be kept.
    checkpoints::add_file_to_checkpoint(app, place, checkpoints::FileChange::WRITE);
    // A new file may lie in a directory that does not exist yet, and the replacement needs one to
    // write into.
    env::make_dirs(place.target.parent_path().string());
    // Goes to the target, so writing through a link changes the file it points to.
    misc::atomic_replace_file(place.target.string(), bytes, place.shown.string());
    // Reached only when the write has succeeded, so a failed one is not noted as a success.
    env::GoalRecord& changed = env::require_issue(record);
    changed.add_modified_file(misc::relative_to_root(place, place.target));
    changed.note_change(path, true);
    const std::string result = "Successfully wrote to file: " + path;
    logging::info("[TOOL] save_file : {}", result);
    verbose_message::verbose_message(app, "Writing to file `" + path + "`");
    return result;
  } catch (const std::exception& e) {
    const std::string result = "Error writing to file '" + given + "': " + e.what();
    logging::info("[TOOL] save_file : {}", result);
    file_edits::report_failed_change(record, given, result);
    return result;
  }
}

}  // namespace velkor::ai::tools::save_file
