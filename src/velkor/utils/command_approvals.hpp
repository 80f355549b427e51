#pragma once
// The user's consent to the commands a project's configuration asks to run (its lint check and
// fix, its tests and its build). A cloned project chooses those texts, so none of them runs until
// the user set it on this machine or approved it after seeing it. The approvals live in the
// user's own state, keyed by the project's real path and the exact command text: a changed
// command needs a new approval.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/utils/json.hpp"

namespace velkor::utils {

// Relative to the home directory; a JSON object {"projects": {real path: [command, ...]}}.
inline constexpr std::string_view APPROVALS_FILE = ".config/velkor/approved_commands.json";
// The largest approvals file read; a longer one approves nothing and is not overwritten.
inline constexpr std::size_t APPROVALS_MAX_BYTES = 4 * 1024 * 1024;
// "1" approves every configured command for the run (unattended runs in a trusted project).
inline constexpr std::string_view ALLOW_PROJECT_COMMANDS = "VELKOR_ALLOW_PROJECT_COMMANDS";

// nullopt without a home directory.
std::optional<std::filesystem::path> approvals_path();
// VELKOR_ALLOW_PROJECT_COMMANDS is exactly "1"; read at each call.
bool project_commands_allowed_by_environment();

// One command the configuration asks to run: what it is ("test", "lint check", "lint fix",
// "build"), the command that sets it ("/testing", "/linting", "/building") and its stripped text.
struct ConfiguredCommand {
  std::string kind;
  std::string setter;
  std::string text;
};
// The non-empty commands of one section ("linting", "testing", "building") in the configuration,
// read as config_section and config_text do (and raising as they do).
std::vector<ConfiguredCommand> configured_commands(const std::optional<Json>& config,
                                                   std::string_view section);

// Whether `command` (stripped) may run in the project at `project_root`: allowed for the run by
// the environment, approved earlier in this run, or recorded in the approvals file. Blocking (it
// reads the file); safe from any thread. An empty command is never approved. A file that cannot
// be read or understood approves nothing (a warning in the log); so does a project whose real
// path cannot be found.
bool is_command_approved(const std::filesystem::path& project_root, std::string_view command);
// Records the user's approval: at once for this run, then in the approvals file (atomically, mode
// 0600). Blocking. An empty command records nothing. Raises when the file cannot be read,
// understood or written (it is never overwritten then); the approval for this run stays.
void approve_command(const std::filesystem::path& project_root, std::string_view command);

// approve_command for every command of the three sections of `config` (velkor's own defaults).
void approve_configured_commands(const std::filesystem::path& project_root,
                                 const std::optional<Json>& config);

namespace detail {
// Forgets the approvals of this run (tests only).
void forget_run_approvals();
}  // namespace detail

}  // namespace velkor::utils
