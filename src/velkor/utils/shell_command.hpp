#pragma once
// Running one shell command line and its record.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::utils {

// The record of one shell run. Its JSON form has the members in this order: command, stdout,
// stderr, returncode (integer or null), error, timed_out.
struct ShellResult {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> returncode;  // exit status, -N for death by signal N; unset when unfinished
  bool error = false;             // could not run, or timed out
  bool timed_out = false;
};
void to_json(nlohmann::ordered_json& j, const ShellResult& r);
nlohmann::ordered_json to_json(const ShellResult& r);

// Runs `command` as one /bin/sh command line (argv, nothing quoted or rewritten) in a session and
// process group of its own, stdin from /dev/null, both outputs captured (each up to
// env::SHELL_OUTPUT_CAPTURE_LIMIT bytes, invalid UTF-8 replaced). At the time-out (default
// env::PROJECT_COMMAND_TIMEOUT(), read only when `timeout` is empty) the group is stopped and the
// record says so. `env_extra` is set in the command's environment on top of velkor's own. A
// failing command never raises; a bad time-out setting raises its ValueError before anything
// starts; cancellation stops the group and then throws Cancelled.
platform::runtime::Async<ShellResult> run_shell_command(
    std::string command, std::optional<double> timeout = {},
    std::map<std::string, std::string> env_extra = {});

// The most bytes a `command` of run_shell_command with `env_extra` may have to start at all
// (platform::process::shell_line_limit): a longer one fails with "Argument list too long".
std::size_t shell_command_limit(const std::map<std::string, std::string>& env_extra = {});

// Python's " ".join(command.split()): runs of Unicode white space collapse to one blank, none at
// the ends. The key of the shell grants.
std::string canonicalize_command(std::string_view command);
// The operating system's name (uname's sysname, "Linux") and the shell that runs commands ("sh",
// since they run through /bin/sh).
std::pair<std::string, std::string> detect_environment();

}  // namespace velkor::utils
