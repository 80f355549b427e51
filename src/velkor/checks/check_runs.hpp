#pragma once
// A check's command run again after its repair, and what a failed run says in the goal's outcome
// line. A repair's answer is only its word: the run after it decides.

#include <string>
#include <string_view>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::check_runs {

// The last lines of a failed run for the goal's outcome line: at most five non-blank lines of its
// standard error (of its standard output when that is blank), each cut to 300 characters and
// indented by two blanks, after "<subject>'s last lines:"; "<subject> exited with status <n> and
// printed nothing." when there are none. `subject` is lower-case, "the build" or "the lint check".
std::string last_lines(const utils::ShellResult& result, std::string_view subject);

// The result of a check that failed although its repair answered success: the failure and, on a
// line of its own (the outcome's last), `note`, which says so.
std::string contradicted(const std::string& result, std::string_view note);

// The result of a check whose repair ("lint", "build") could not run, so that nothing runs again:
// the red line that says so is shown and `error` logged; the result is `check_lines` (the check's
// own last lines) followed by that line.
env::CheckResult repair_not_run(env::App& app, std::string_view repair, std::string_view error,
                                const std::string& check_lines);

// The lines and results of one check's run after its repair.
struct RunAgain {
  std::string_view subject;         // "the build": for last_lines and the lines below
  std::string_view passed_line;     // green, shown when the repair had not answered success
  std::string_view not_run_line;    // red, when the command could not run or timed out
  std::string_view not_run_result;  // the check's result then
};

// After a repair that ran (`claimed`: it answered "SUCCESS"), runs `command` once more as the
// check first ran it; its exit status decides: passed on 0, otherwise failed with the run's last
// lines ("<Subject> still fails after the repair." in red). Prints one line, none when the run
// only confirms the repair's success. A failure after a claimed success ends with the line
// "<Subject> ran again after the repair, although the repair answered SUCCESS."
platform::runtime::Async<env::CheckResult> run_again(env::App& app, const std::string& command,
                                                     bool claimed, const RunAgain& texts);

}  // namespace velkor::check_runs
