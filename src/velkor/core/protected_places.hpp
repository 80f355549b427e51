#pragma once
// The places that are never project files, wherever the project is: the repository's internals
// and the project's own folder (by name, at any depth), and velkor's own folders in the user's
// home and runtime folders, which hold the login, the settings, the command approvals and the
// sign-in files. The file tools, the shell-command policy, the codebase scan, the file selection,
// the checkpoints and the commit stage all take them from here.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/misc/confined_files.hpp"

namespace velkor::env {

// The user's home folder: HOME when set and not empty, else the account's; nullopt without one.
std::optional<std::filesystem::path> home_folder();

// velkor's own folders, absolute, each below its parent folder as resolved on disk (links and
// ".." followed as the system follows them, missing parts as written): the settings folder
// (HOME/APP_CONFIG_DIR), the private sign-in folder (misc::private_folder_place) and
// HOME/APP_CACHE_DIR; each once. Read at each call, as HOME and XDG_RUNTIME_DIR may change.
// FileError when a parent cannot be looked at (EACCES, ELOOP, ...).
std::vector<std::filesystem::path> own_folders();

// The names ".git" and VELKOR_DIR with own_folders() in their physical forms.
platform::misc::ProtectedPlaces protected_places();

// True when the folder `root` is the home folder or holds it (links followed).
bool holds_home_folder(const std::filesystem::path& root);

}  // namespace velkor::env
