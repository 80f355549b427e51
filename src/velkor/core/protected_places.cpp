#include "velkor/core/protected_places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::env {

namespace fs = std::filesystem;
namespace misc = platform::misc;

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// The absolute `folder` where the system's walk leads: each component looked at in turn from "/",
// links followed and a ".." taken from the place reached so far, so that HOME spelt "x/link/../.."
// is where the settings file is opened, not what the text reads; components that do not exist
// stay as written. A component that cannot be looked at raises FileError: the protected places
// are then unknown, and every tool that needs them refuses.
fs::path on_disk(const fs::path& folder) {
  return misc::resolve_confined("/", folder.relative_path().string()).target;
}

}  // namespace

std::vector<fs::path> own_folders() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& folder) {
    std::error_code ec;
    // A relative HOME is taken from the working directory, as the settings file is opened.
    fs::path absolute = fs::absolute(folder, ec);
    fs::path place = folder.lexically_normal();
    // The folder's own name is kept: protected_places follows a link there and keeps its entry.
    if (!ec && absolute.has_filename())
      place = on_disk(absolute.parent_path()) / absolute.filename();
    if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
  };
  const auto home = home_folder();
  if (home) add(*home / std::string(APP_CONFIG_DIR));
  if (const auto place = misc::private_folder_place()) add(*place);
  if (home) add(*home / std::string(APP_CACHE_DIR));
  return out;
}

misc::ProtectedPlaces protected_places() {
  misc::ProtectedPlaces places{{".git", std::string(VELKOR_DIR)}, {}};
  for (const auto& folder : own_folders()) {
    for (auto& form : misc::physical_forms(folder)) {
      if (std::find(places.folders.begin(), places.folders.end(), form) == places.folders.end())
        places.folders.push_back(std::move(form));
    }
  }
  return places;
}

bool holds_home_folder(const fs::path& root) {
  const auto home = home_folder();
  if (!home) return false;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_home = fs::canonical(*home, ec);
  if (ec) return false;
  return misc::is_at_or_below(real_root, real_home);
}

}  // namespace velkor::env
