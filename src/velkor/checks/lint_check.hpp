#pragma once
// Lints the files a goal changed with the project's own check and fix commands and, when the
// check still fails, lets a model repair what remains.

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::lint_check {

inline constexpr std::string_view LINTING_PASS_MSG = "\nLinting checks have passed!";

// Prints its outcome. Silent when the goal changed no file (or there is no goal record). Not run
// when linting is off, without a check command or without changed files; passed when the check
// passes (also after the fixer, or when run again after the model's repair, whatever the model
// answered); failed otherwise, with the check's last lines (and the repair's error when it could
// not run). Errors of the runs pass to the caller.
platform::runtime::Async<env::CheckResult> lint_check(env::App& app);

// The repair prompt: the two commands (the fix one may be empty) and the files to look at.
std::string build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                         const std::vector<std::string>& modified_files);

}  // namespace velkor::lint_check
