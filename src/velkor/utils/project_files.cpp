// The project's own files: its configuration, the last goal and the last proposal.

#include "velkor/utils/project_files.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::utils {
namespace fs = std::filesystem;
namespace text = platform::text;
namespace runtime = platform::runtime;

namespace {

constexpr std::string_view LAST_GOAL_FILE = "last_goal.txt";
constexpr std::string_view LAST_PROPOSAL_FILE = "last_proposal.md";

bool holds_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v)
      if (holds_non_finite(item)) return true;
  }
  return false;
}

fs::path project_file(std::string_view name) {
  return fs::current_path() / std::string(env::VELKOR_DIR) / std::string(name);
}

}  // namespace

namespace {

// A file without `ignore` gets the default list, first as in the default file: an empty list
// would let the scan count (and the summaries pay for) build output and dependencies.
Json with_default_ignore(Json config) {
  if (config.contains("ignore")) return config;
  Json out = Json::object();
  out["ignore"] = default_config::DEFAULT_PROJECT_CONFIG().at("ignore");
  for (auto& [key, value] : config.items()) out[key] = std::move(value);
  return out;
}

}  // namespace

Json load_project_config() {
  const std::string where =
      (fs::path(std::string(env::VELKOR_DIR)) / std::string(env::PROJECT_CONFIG_FILE)).string();
  const auto folder = env::project_folder(false, "read");
  // A cloned project ships the file: one past the limit is refused unread, by its size, and one
  // that grew past it while it was read is refused all the same.
  const auto too_large = [&](std::uint64_t size) {
    if (size <= MAX_PROJECT_CONFIG_BYTES) return;
    throw runtime::ValueError("Cannot read " + where + ": it is larger than " +
                              text::byte_size_text(MAX_PROJECT_CONFIG_BYTES) + " (" +
                              text::byte_size_text(size) + ")");
  };
  struct stat st{};
  if (folder && ::lstat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    too_large(static_cast<std::uint64_t>(st.st_size));
  const auto read = folder ? folder->read(env::PROJECT_CONFIG_FILE) : std::nullopt;
  // No file yet: the default configuration, so the first command that saves one writes it whole.
  if (!read) return default_config::DEFAULT_PROJECT_CONFIG();
  const std::string& content = *read;
  too_large(content.size());
  if (!text::is_valid_utf8(content))
    throw runtime::ValueError("Cannot read " + where + ": it is not UTF-8 text");
  if (text::strip(content).empty()) return with_default_ignore(Json::object());
  Json config;
  try {
    config = text::loads(content);
  } catch (const std::exception& e) {
    throw runtime::ValueError("Cannot read " + where + ": " + e.what());
  }
  if (!config.is_object())
    throw runtime::ValueError("Cannot read " + where + ": not a JSON object");
  if (holds_non_finite(config))
    throw runtime::ValueError("Cannot read " + where + ": it holds NaN or Infinity");
  return with_default_ignore(std::move(config));
}

Json config_section(const Json& config, std::string_view section) {
  if (!platform::misc::truthy(config)) return Json::object();
  if (!config.is_object()) throw runtime::ValueError("Project configuration is not an object");
  const auto it = config.find(section);
  if (it == config.end() || !platform::misc::truthy(*it)) return Json::object();
  if (!it->is_object()) {
    throw runtime::ValueError("Project configuration key '" + std::string(section) +
                              "' is not an object");
  }
  return *it;
}

Json config_section(const std::optional<Json>& config, std::string_view section) {
  return config ? config_section(*config, section) : Json::object();
}

std::string config_text(const Json& section_value, std::string_view section, std::string_view key) {
  if (!section_value.is_object()) return "";
  const auto it = section_value.find(key);
  if (it == section_value.end() || !platform::misc::truthy(*it)) return "";
  if (!it->is_string()) {
    throw runtime::ValueError("Project configuration key '" + std::string(section) + "." +
                              std::string(key) + "' is not text");
  }
  return text::strip(it->get_ref<const std::string&>());
}

bool config_flag(const Json& section_value, std::string_view key) {
  if (!section_value.is_object()) return false;
  const auto it = section_value.find(key);
  return it != section_value.end() && platform::misc::truthy(*it);
}

std::string project_config_text(const Json& value) {
  return text::dumps(value, {.indent = 2});
}

bool save_project_config(env::App& app, const Json& config) {
  const fs::path path =
      fs::absolute(fs::current_path() / std::string(env::VELKOR_DIR)) / env::PROJECT_CONFIG_FILE;
  try {
    // Python's json module would write NaN, which no JSON reader (ours included) accepts back.
    if (holds_non_finite(config))
      throw runtime::ValueError("Out of range float values are not JSON compliant");
    env::project_folder(true)->write_atomic(env::PROJECT_CONFIG_FILE, project_config_text(config),
                                            std::nullopt);
    return true;
  } catch (const std::exception& e) {
    app.print("\nError saving project configuration to " + path.string() + ": " + e.what(), "red");
    return false;
  }
}

bool isInitialised() {
  std::error_code ec;
  return fs::exists(project_file(env::PROJECT_CONFIG_FILE), ec) &&
         fs::exists(fs::current_path() / std::string(env::CODEBASE_SUMMARIES_DB), ec);
}

std::string load_last_goal() {
  const std::string shown = (fs::path(std::string(env::VELKOR_DIR)) / LAST_GOAL_FILE).string();
  std::optional<std::string> content;
  try {
    const auto folder = env::project_folder(false, "read");
    if (folder) content = folder->read(LAST_GOAL_FILE);
  } catch (const std::exception& e) {
    runtime::logging::warning("Could not read the last goal: {}", e.what());
    return {};
  }
  if (!content) {
    runtime::logging::warning("No last goal saved in {}", shown);
    return {};
  }
  if (!text::is_valid_utf8(*content)) {
    runtime::logging::warning("The last goal file {} is not UTF-8 text", shown);
    return {};
  }
  return *content;
}

namespace {
// A link the project shipped in place of one of our files: the user is told once per run and
// per file, and the work goes on without the file.
void tell_refused(env::App& app, const platform::misc::LinkRefusedError& e,
                  std::string_view unsaved) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(e.path()).second) return;
  }
  runtime::logging::warning("{}", e.what());
  app.print("\n" + std::string(e.what()) + " " + std::string(unsaved), "yellow");
}
}  // namespace

namespace {
// Keeps `bytes` as `file` in .velkor/, where nothing depends on it: a failure costs only the file.
// `unsaved` ends the refusal's line, and `what` names the file in the warning.
void save_own_file(env::App& app, std::string_view file, std::string_view bytes,
                   std::string_view unsaved, std::string_view what) noexcept {
  try {
    try {
      env::project_folder(true)->write_atomic(file, bytes, 0644);
    } catch (const platform::misc::LinkRefusedError& e) {
      tell_refused(app, e, unsaved);
    }
  } catch (const std::exception& e) {
    runtime::logging::warning("Could not save the {}: {}", what, e.what());
  }
}
}  // namespace

void save_last_goal(env::App& app, std::string_view goal) noexcept {
  // Only the Up key's recall is lost: the goal goes on.
  save_own_file(app, LAST_GOAL_FILE, goal, "The last goal was not saved.", "last goal");
}

void save_last_proposal(env::App& app, std::string_view proposal) noexcept {
  save_own_file(app, LAST_PROPOSAL_FILE, proposal, "The proposal was not saved.", "last proposal");
}

}  // namespace velkor::utils
