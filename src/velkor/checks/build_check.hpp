#pragma once
// Builds the project with its configured command and, when the build fails, lets a model get it
// to build.

#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::build_check {

// Runs the build command (the caller decides that a build is due and a command is set) and prints
// the outcome. Passed when the build succeeds, at first or when run again after the model's repair
// (whatever the model answered); failed otherwise, with the last lines of the build's output (and
// the repair's error when it could not run). Errors of the runs pass to the caller.
platform::runtime::Async<env::CheckResult> build_check(env::App& app);

// The repair prompt: the build command and the result of its failed run.
std::string build_prompt(const std::string& build_cmd, const utils::ShellResult& result);

}  // namespace velkor::build_check
