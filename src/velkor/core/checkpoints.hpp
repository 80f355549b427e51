#pragma once
// Checkpoints: prior copies of the project files that the file tools change, so that a failed
// model attempt can be undone.
//
// Under <project root>/.velkor/checkpoints/:
//   <id>/              the stage checkpoint: the first prior copy of each file per checkpoint
//   <id>.attempt-<n>/  one model attempt's layer: the first prior copy of each file it changed;
//                      restores read this, so a failed attempt undoes only its own changes
//   <id>.tmp/          a checkpoint under construction
//   .staging/          copies are written here first and published with a rename
// Inside a checkpoint or a layer, .velkor/ (a name no project file copy can have, since the tools
// never change files there) holds its records: "records", one JSON object a line, for what a copy
// cannot say (a file that was absent and the folders made for it, a link that was removed), and,
// in a stage checkpoint, "ended" once the goal that made it has ended. The first record of a path,
// copy or line, wins. The start-up keeps every checkpoint of a goal that never ended and every
// layer left on disk, and says what they hold.
// Copies are atomic: a failed copy leaves nothing at the copy path, a failed restore leaves the
// project file as it was. No walk follows a link, and nothing is written outside the project.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/core/goal_record.hpp"

namespace velkor::platform::misc {
struct ConfinedPath;
}
namespace velkor::env {
class App;
class GoalRecord;
}  // namespace velkor::env

namespace velkor::checkpoints {

// The directory inside env::VELKOR_DIR that holds the checkpoints.
inline constexpr std::string_view CHECKPOINTS = "checkpoints";

// Every function given the application reads only its project root and its goal record, which any
// thread may read.

// Creates a new, empty checkpoint (plus copies of `files_to_save`, relative to the project root)
// and makes it the goal record's current one. Returns its identifier. Raises when it cannot
// (RuntimeError "Could not generate a unique checkpoint id", FileError, no goal record). Worker
// thread.
std::string create_new_checkpoint(
    const env::App& app,
    const std::optional<std::vector<std::string>>& files_to_save = std::nullopt);

// Keeps the version of a project file that a caller is about to change: in the current checkpoint
// and in the open attempt's layer, the first record winning in each. The path is resolved as the
// file tools resolve theirs (links inside the project followed); a missing file gets no record.
// Logs and swallows copy failures. Worker thread.
void add_file_to_checkpoint(const env::App& app, std::string_view relative_filepath);

// What a file tool is about to do at the place it resolved.
enum class FileChange {
  WRITE,   // create or replace the file at the place's target
  EDIT,    // change the existing file at the place's target
  REMOVE,  // delete the place's entry (a link itself, not the file it leads to)
};
// The same for the place a file tool resolved, so that the record is of the file the tool
// changes. A WRITE where nothing is yet is recorded as a new file, with the folders the write
// will make for it; a REMOVE of a link records the link.
void add_file_to_checkpoint(const env::App& app, const platform::misc::ConfinedPath& place,
                            FileChange change);

// What a restore did, as paths relative to the project root, in the walk's order.
struct RevertResult {
  std::vector<std::string> restored;
  // Files that the attempt created, removed again.
  std::vector<std::string> removed;
  // Not put back (an error, or a target outside the project): their originals stay in the
  // layer, which is then kept on disk.
  std::vector<std::string> failed;
};

// Copies the open attempt's saved files back over the project, file by file: a file that cannot
// be restored is logged and the walk goes on. Loop thread.
RevertResult revert_with_result(const env::App& app);
// The same, for callers that only need the log.
void revert_to_checkpoint(const env::App& app);
// The restore of a caller that opened no attempt of its own: restores nothing and logs what
// revert_with_result() logs when no attempt is open. Loop thread.
RevertResult revert_without_attempt(const env::App& app);

// A file whose earlier version the start-up kept.
struct KeptFile {
  std::string path;      // the project file, relative to the project root
  std::string saved_at;  // its earlier version, relative to the project root
  std::string link_to;   // for a removed link: what it pointed to
  // Neither saved_at nor link_to: the file did not exist before.
  // Set alone: the checkpoint folder (relative to the project root, ending in "/") whose records
  // name paths outside the project or in .git/ or .velkor/; those records are never acted on.
  std::string ignored_in;
};
// Deletes the checkpoints of earlier runs in `project_root` (the working folder when empty), except
// those holding what an unfinished goal or a failed restore left (every layer, and the
// checkpoints of goals that never ended), and those of this run; removes the writers' temporaries
// that the kept ones' writes left beside their files (a kill mid-write). Returns what the kept
// ones hold.
// Never raises. Worker thread.
std::vector<KeptFile> cleanup_checkpoints_on_startup(
    const std::filesystem::path& project_root) noexcept;
// The yellow block that tells the user what the start-up kept: first one line "Ignored checkpoint
// records that name paths outside the project: <folder>" for each folder with such records.
std::string kept_files_text(const std::vector<KeptFile>& kept);

// Records in each checkpoint made for `record` that its goal has ended, so that the next start
// removes them (`project_root`: as for the clean-up). Never raises. Any thread.
void mark_goal_ended(const std::filesystem::path& project_root,
                     const std::shared_ptr<env::GoalRecord>& record) noexcept;

// The report of the last attempt that was interrupted with changed files, once; nullopt when
// there is none. Loop thread.
std::optional<std::string> take_interrupt_report();

namespace detail {
struct Attempt;
}

// One model attempt that may change files. Ending it (destructor or end()) removes its layer,
// unless a restore left a file of it unrestored; it never restores and never throws.
class AttemptScope {
 public:
  AttemptScope(AttemptScope&& other) noexcept;
  AttemptScope& operator=(AttemptScope&& other) noexcept;
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;
  ~AttemptScope();
  void end() noexcept;
  // The attempt's serial number (from 1, process-wide); 0 once ended.
  int serial() const noexcept;
  // Restores this attempt's layer, whichever attempt is open process-wide, with the lines and
  // result of revert_with_result(); an ended scope restores nothing. Loop thread.
  RevertResult revert();
  // The attempt was stopped before it ended: nothing is restored, and the files it changed are
  // kept for take_interrupt_report(). Loop thread.
  void interrupted() noexcept;

 private:
  friend AttemptScope begin_attempt(const env::App& app);
  AttemptScope(const env::App& app, std::shared_ptr<detail::Attempt> attempt) noexcept;
  // The application the attempt was opened for; it outlives the scope.
  const env::App* app_;
  std::shared_ptr<detail::Attempt> attempt_;
};

// Opens the next attempt under the goal record's current checkpoint (none: an attempt without a
// layer) and makes it the open one, replacing an attempt still open. Creates nothing on disk.
// Loop thread.
AttemptScope begin_attempt(const env::App& app);

namespace detail {
using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleep = std::function<void(double seconds)>;
// Called after each chunk written by a copy (into a checkpoint or back), with the bytes written so
// far; an exception it throws fails the copy there.
using CopyHook = std::function<void(std::size_t written)>;
// Test hooks; empty functions restore the real clock and sleep and remove the hook.
void set_clock(Clock clock);
void set_sleep(Sleep sleep);
void set_copy_hook(CopyHook hook);
// The identifier for a moment: local "%Y-%m-%d_%H.%M.%S.%f" without its last four characters.
std::string format_checkpoint_id(std::chrono::system_clock::time_point when);
}  // namespace detail

}  // namespace velkor::checkpoints
