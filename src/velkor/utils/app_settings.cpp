// The settings file in the home directory: the one reader and the one writer, shared by every
// module that changes it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"

namespace velkor::utils {
namespace fs = std::filesystem;
namespace misc = platform::misc;
namespace runtime = platform::runtime;

namespace {

// One flag for the whole process, false until block_app_config_writes sets it; write_app_config
// tests it before doing anything else.
bool& writes_blocked() {
  static bool blocked = false;
  return blocked;
}

// True when `path` is already the private regular file (no link) of this user that holds exactly
// `bytes`: writing it again would change nothing but spend a sync of the disk, which at start
// costs more than everything else before the first frame.
bool already_written(const fs::path& path, std::string_view bytes) {
  // lstat looks at the link itself, so a linked file fails S_ISREG and takes the full write. All
  // the permission bits are compared: a file with the right bytes but mode 0644 is written again
  // and so gets 0600 back.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || static_cast<std::size_t>(st.st_size) != bytes.size())
    return false;
  try {
    // read_file_head asks for one byte more than the size, so a file that grew after the lstat
    // compares unequal instead of matching on its first part.
    return read_file_head(path, bytes.size()) == bytes;
  } catch (const runtime::Error&) {
    return false;  // the write that follows reports what is wrong
  }
}

}  // namespace

std::optional<fs::path> app_config_path() {
  return home_file(env::APP_CONFIG_FILE);
}

// An absolute `relative` would replace the home folder, since operator/ of a path drops its left
// side then.
std::optional<fs::path> home_file(std::string_view relative) {
  const auto home = env::home_folder();
  if (!home) return std::nullopt;
  return *home / std::string(relative);
}

std::string preprocess_yaml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return std::string(text);
}

std::optional<Json> read_app_config() {
  auto path = app_config_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec)) && !fs::exists(*path, ec)) return std::nullopt;
  // symlink_status does not follow the link, so a link whose target is gone passes the test above;
  // here it counts as a missing file, not as an unreadable one.
  if (fs::is_symlink(fs::symlink_status(*path, ec)) && !fs::exists(*path, ec)) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_file_head(*path, misc::YAML_MAX_BYTES);
  } catch (const runtime::Error& e) {
    throw SettingsFileError(false, e.what());
  }
  // At most one byte past the limit was read, which is enough to tell a file of exactly the limit
  // (accepted) from a longer one.
  if (bytes.size() > misc::YAML_MAX_BYTES)
    throw SettingsFileError(
        false, "the file is larger than " + platform::text::byte_size_text(misc::YAML_MAX_BYTES));
  if (!platform::text::is_valid_utf8(bytes))
    throw SettingsFileError(false, "'utf-8' codec can't decode the file: it is not UTF-8 text");
  std::string text = platform::text::strip(bytes);
  if (text.empty()) return std::nullopt;
  Json loaded;
  try {
    loaded = misc::yaml_load(preprocess_yaml(text));
  } catch (const misc::YamlError& e) {
    throw SettingsFileError(true, e.what());
  }
  if (loaded.is_null()) return std::nullopt;
  if (!loaded.is_object()) throw SettingsFileError(true, "the top level is not a mapping");
  // A bare "login:" loads as null and passes, because apply_defaults later fills a null section;
  // "login: 5" throws.
  for (const char* section : {"login", "balance"}) {
    if (loaded.contains(section) && !loaded[section].is_null() && !loaded[section].is_object())
      throw SettingsFileError(true, std::string("section ") + section + " is not a mapping");
  }
  return loaded;
}

void write_app_config(const Json& settings) {
  // Tested first, so that settings built without the unread file's contents cannot replace that
  // file.
  if (writes_blocked())
    throw runtime::RuntimeError(
        "The settings file could not be read at start and was left unchanged");
  auto path = app_config_path();
  if (!path) throw runtime::RuntimeError("No home directory: the settings stay in memory");
  const std::string bytes = misc::yaml_dump(settings);
  if (already_written(*path, bytes)) return;
  write_private_file(*path, bytes);
}

std::string read_file_head(const fs::path& path, std::size_t limit) {
  misc::ReadableFile file(path, path.string());
  std::string bytes;
  file.read_some(bytes, limit + 1);
  return bytes;
}

void write_private_file(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // The folders are private: the files beneath hold the refresh token and the user's consents.
    fs::create_directories(dir, ec);
    if (ec) throw runtime::FileError(ec.value(), dir.string());
    // Climbs from `dir` and stops before HOME: with HOME=/home/me and /home/me/.config/velkor
    // missing, velkor and then .config are set to 0700 and /home/me keeps its mode.
    // has_relative_path ends the climb at the root.
    for (fs::path p = dir; p != fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") &&
                           p.has_relative_path() && p != p.parent_path();
         p = p.parent_path()) {
      fs::permissions(p, fs::perms::owner_all, ec);
    }
  }
  misc::atomic_write_file(path.string(), bytes, 0600);
}

void block_app_config_writes(bool blocked) {
  writes_blocked() = blocked;
}
bool app_config_writes_blocked() {
  return writes_blocked();
}

// Merges two levels deep and no further. A top-level value that is null is replaced by its
// default; one that is not a mapping stays, even where the default is a mapping.
Json apply_defaults(const Json& loaded, const Json& defaults) {
  if (loaded.is_null() || !loaded.is_object()) return defaults;
  Json result = loaded;
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    if (!result.contains(it.key()) || result[it.key()].is_null()) {
      result[it.key()] = it.value();
    } else if (it.value().is_object() && result[it.key()].is_object()) {
      Json& section = result[it.key()];
      for (auto d = it.value().begin(); d != it.value().end(); ++d) {
        // Only an absent key is filled: with defaults {a: 1, b: 2}, a section {a: null} becomes
        // {a: null, b: 2}. The null inside a section is kept, unlike a null section.
        if (!section.contains(d.key())) section[d.key()] = d.value();
      }
    }
  }
  return result;
}

}  // namespace velkor::utils
