// The project's folders: creating them as os.makedirs does, and opening .velkor/ without
// following links.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::env {

void make_dirs(std::string_view path) {
  const std::string full(path);
  struct stat st{};
  // The missing parents first, as os.makedirs: a parent that exists (whatever it is) is skipped,
  // so a file in the way fails at the next mkdir, naming that path.
  for (std::size_t slash = full.find('/', 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    const std::string parent = full.substr(0, slash);
    if (parent.back() == '/' || ::stat(parent.c_str(), &st) == 0) continue;
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      throw platform::runtime::FileError(errno, parent);
    }
  }
  if (::mkdir(full.c_str(), 0777) == 0) return;
  const int err = errno;
  if (err == EEXIST && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw platform::runtime::FileError(err, full);
}

std::optional<platform::misc::NoLinkFolder> project_folder(bool create, std::string_view action,
                                                           const std::filesystem::path& root) {
  return platform::misc::NoLinkFolder::open(root.empty() ? std::filesystem::current_path() : root,
                                            VELKOR_DIR, create, action);
}

}  // namespace velkor::env
