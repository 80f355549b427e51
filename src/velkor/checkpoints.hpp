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
// Copies are atomic: a failed copy leaves nothing at the copy path, a failed restore leaves the
// project file as it was. No walk follows a link, and nothing is written outside the project.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::checkpoints {

// The directory inside env::VELKOR_DIR that holds the checkpoints.
inline constexpr std::string_view CHECKPOINTS = "checkpoints";

// Creates a new, empty checkpoint (plus copies of `files_to_save`, relative to the project root)
// and makes it the goal record's current one. Returns its identifier. Raises when it cannot
// (RuntimeError "Could not generate a unique checkpoint id", FileError, no goal record). Worker
// thread.
std::string create_new_checkpoint(
    const std::optional<std::vector<std::string>>& files_to_save = std::nullopt);

// Keeps the version of a project file that a tool is about to change: in the current checkpoint
// and in the open attempt's layer, the first copy winning in each. Logs and swallows copy
// failures; raises only when the application cannot be reached. Worker thread.
void add_file_to_checkpoint(std::string_view relative_filepath);

// What a restore did, as paths relative to the attempt's layer, in the walk's order.
struct RevertResult {
  std::vector<std::string> restored;
  // Not written back (an error, or a target outside the project): their originals stay in the
  // layer, which is then kept on disk for the rest of the run.
  std::vector<std::string> failed;
};

// Copies the open attempt's saved files back over the project, file by file: a file that cannot
// be restored is logged and the walk goes on. Raises only when the application cannot be
// reached. Loop thread.
RevertResult revert_with_result();
// The same, for callers that only need the log.
void revert_to_checkpoint();
// The restore of a caller that opened no attempt of its own: restores nothing and logs what
// revert_with_result() logs when no attempt is open. Loop thread.
RevertResult revert_without_attempt();

// Deletes the checkpoints of earlier runs. Never raises. Worker thread.
void cleanup_checkpoints_on_startup() noexcept;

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

 private:
  friend AttemptScope begin_attempt();
  explicit AttemptScope(std::shared_ptr<detail::Attempt> attempt) noexcept;
  std::shared_ptr<detail::Attempt> attempt_;
};

// Opens the next attempt under the goal record's current checkpoint (none: an attempt without a
// layer) and makes it the open one, replacing an attempt still open. Creates nothing on disk.
// Loop thread.
AttemptScope begin_attempt();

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
