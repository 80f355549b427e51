#pragma once
// The settings file (HOME / env::APP_CONFIG_FILE).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "velkor/utils/json.hpp"

namespace velkor::utils {

// A settings file that exists but cannot be read (parse_failure false) or parsed (true).
class SettingsFileError : public platform::runtime::Error {
 public:
  SettingsFileError(bool parse_failure, std::string message)
      : Error(std::move(message)), parse_failure_(parse_failure) {}
  const char* kind() const noexcept override { return parse_failure_ ? "YAMLError" : "OSError"; }
  bool parse_failure() const noexcept { return parse_failure_; }

 private:
  bool parse_failure_;
};
// nullopt without a home directory.
std::optional<std::filesystem::path> app_config_path();
// `relative` beneath HOME (or, without it, the user's home of the password database).
std::optional<std::filesystem::path> home_file(std::string_view relative);
// Removes a leading UTF-8 byte-order mark.
std::string preprocess_yaml(std::string_view text);
// nullopt when the file is missing, empty or white space only; else its mapping. Throws
// SettingsFileError for a file that cannot be read, or whose YAML, top level or login/balance
// section is unusable (a null section counts as missing).
std::optional<Json> read_app_config();
// Writes the whole mapping atomically with mode 0600 (folders created 0700). Raises when the
// write fails or when writes are blocked for this run (the file could not be read at start).
void write_app_config(const Json& settings);
void block_app_config_writes(bool blocked = true);
// The user's own files under HOME: the first limit + 1 bytes at most (a longer file is refused
// anyway; the buffer is sized by the file, not by the limit), and an atomic replacement with mode
// 0600 whose missing folders are created 0700. Both follow links (dotfile managers link them).
std::string read_file_head(const std::filesystem::path& path, std::size_t limit);
void write_private_file(const std::filesystem::path& path, std::string_view bytes);
bool app_config_writes_blocked();
// `loaded` completed with each missing section and each missing key of a section from
// `defaults`; present values and other keys stay in order. Null gives a copy of the defaults.
Json apply_defaults(const Json& loaded, const Json& defaults);

}  // namespace velkor::utils
