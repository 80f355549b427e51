#pragma once
// The file tools' first and last steps.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velkor/core/goal_record.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::platform::misc {
struct ConfinedPath;
}  // namespace velkor::platform::misc

namespace velkor::ai::tools::file_edits {

// Where `path`, as a tool was given it, leads: inside `project_root`, never into a protected place
// (env::protected_places: .git, the program's folder in the project and velkor's own folders in
// the home folder). A name with a control character is refused
// (PathError), and so is a spelling the system would refuse, with its FileError (ENOTDIR, EISDIR
// when `creating` a file, ENOENT when `creating`; otherwise a missing file is left to
// names_regular_file).
platform::misc::ConfinedPath editable_place(const std::filesystem::path& project_root,
                                            const std::string& path, bool creating);
// The same for reading: PathError "Path '{path}' lies inside .git/ or .velkor/, where the tools do
// not read files." (or "... inside {folder}/, velkor's own folder, ..."); every spelling the system
// would refuse, ENOENT included, as its FileError.
platform::misc::ConfinedPath readable_place(const std::filesystem::path& project_root,
                                            const std::string& path);
// The read refusal of readable_place for a key that names a file (a summary's); other keys pass.
void require_readable_key(const std::filesystem::path& project_root, const std::string& path);
// True when `place` names an existing regular file as it was spelt.
bool names_regular_file(const platform::misc::ConfinedPath& place);

// A file tool's change of `path` (as the tool was given it) that failed with an error: noted in
// `record` (when there is one), so the goal does not count it as made, and `result` (the tool's
// answer to the model, which names the path and the error) shown in red, so the user sees it
// too. Any thread; never throws.
void report_failed_change(const std::shared_ptr<env::GoalRecord>& record, const std::string& path,
                          const std::string& result) noexcept;

// Writes `content` over the file at `place` (atomically; errors name the path as given), records
// the place (relative to the real root) as modified in `record` and `path` as changed, and returns
// "Successfully performed {count} replacements in '{path}'.", logged as `tool`'s result, with the
// verbose "Editing file" line through `app`.
std::string write_replacements(env::App& app, std::string_view tool,
                               const platform::misc::ConfinedPath& place, const std::string& path,
                               std::string_view content, std::size_t count,
                               const std::shared_ptr<env::GoalRecord>& record);

}  // namespace velkor::ai::tools::file_edits
