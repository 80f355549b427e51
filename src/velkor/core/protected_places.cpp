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

std::vector<fs::path> own_folders() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& folder) {
    std::error_code ec;
    // A relative HOME is taken from the working directory, as the settings file is opened.
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    absolute = absolute.lexically_normal();
    if (std::find(out.begin(), out.end(), absolute) == out.end()) out.push_back(absolute);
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
