#pragma once
// The project's own folders: making directories and opening the project's .velkor folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkor::platform::misc {
class NoLinkFolder;
}  // namespace velkor::platform::misc

namespace velkor::env {

// Creates the directory and its missing parents; an existing directory is no error (Python's
// os.makedirs with exist_ok). FileError naming the path that failed, e.g. "[Errno 17] File
// exists: '.velkor'" when a file stands there.
void make_dirs(std::string_view path);

// The project's VELKOR_DIR inside `root` (the working directory when empty), opened so that no
// link in it is followed (a repository can ship links there): made when missing with `create`,
// nullopt when missing without. LinkRefusedError "Refusing to <action> .velkor: it is a symbolic
// link." when the folder itself is one.
std::optional<platform::misc::NoLinkFolder> project_folder(bool create,
                                                           std::string_view action = "write",
                                                           const std::filesystem::path& root = {});

}  // namespace velkor::env
