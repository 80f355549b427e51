/*
 * Runs a shell command as a coroutine and turns its outcome into a ShellResult that can be written
 * as JSON. A command that cannot be started, or that times out, comes back as a result with its
 * error flag set instead of an exception. The helpers below give the longest command line for an
 * environment, a command's normalized spelling, and the system name with its shell.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "platform/process/process.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::utils {

namespace process = platform::process;
namespace text = platform::text;

namespace {

// The marker goes after the captured text, so a truncated stream ends up longer than the capture
// limit.
std::string with_marker(std::string captured, bool truncated) {
  if (truncated) {
    captured +=
        "\n[output truncated after " + std::to_string(env::SHELL_OUTPUT_CAPTURE_LIMIT) + " bytes]";
  }
  return captured;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ShellResult& r) {
  j = nlohmann::ordered_json::object();
  j["command"] = r.command;
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  // Null when the command failed to run or timed out, as neither path sets a code.
  j["returncode"] = r.returncode ? nlohmann::ordered_json(*r.returncode) : nullptr;
  j["error"] = r.error;
  j["timed_out"] = r.timed_out;
}

nlohmann::ordered_json to_json(const ShellResult& r) {
  nlohmann::ordered_json j;
  to_json(j, r);
  return j;
}

platform::runtime::Async<ShellResult> run_shell_command(
    std::string command, std::optional<double> timeout,
    std::map<std::string, std::string> env_extra) {
  // Outside the guarded start: a bad setting reaches the caller instead of becoming a result.
  const double limit = timeout ? *timeout : env::PROJECT_COMMAND_TIMEOUT();
  ShellResult result;
  // Copied before the command is moved into run_shell below; repaired so that the JSON form gets
  // valid UTF-8.
  result.command = text::repair_utf8(command);
  process::RunOptions options;
  options.timeout = limit;
  options.max_output = env::SHELL_OUTPUT_CAPTURE_LIMIT;
  options.env_extra = std::move(env_extra);
  std::optional<process::RunResult> run;
  try {
    run = co_await process::run_shell(std::move(command), std::move(options));
  } catch (const std::exception& e) {
    result.error = true;
    result.stderr_text = text::repair_utf8(std::string("Failed to run command: ") + e.what());
    co_return result;
  }
  result.stdout_text = with_marker(std::move(run->stdout_text), run->stdout_truncated);
  if (run->timed_out) {
    // Output captured before the timeout stays in stdout_text, while this message takes the place
    // of stderr.
    result.error = true;
    result.timed_out = true;
    result.stderr_text = "Command timed out after " + text::seconds_text(limit) + " seconds.";
  } else {
    result.stderr_text = with_marker(std::move(run->stderr_text), run->stderr_truncated);
    // A nonzero exit code does not set error here; callers must check returncode too.
    result.returncode = run->returncode;
  }
  co_return result;
}

std::size_t shell_command_limit(const std::map<std::string, std::string>& env_extra) {
  process::RunOptions options;
  options.env_extra = env_extra;
  return process::shell_line_limit(options);
}

std::string canonicalize_command(std::string_view command) {
  // Spellings that split into the same words give the same text.
  return text::join(text::split(command), " ");
}

std::pair<std::string, std::string> detect_environment() {
  struct utsname names{};
  if (::uname(&names) != 0) throw platform::runtime::FileError(errno);
  return {names.sysname, "sh"};
}

}  // namespace velkor::utils
