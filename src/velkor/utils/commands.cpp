// Slash-command parsing and the project's own files (configuration, last goal).

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/core/env.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/commands.hpp"
#include "velkor/utils/goal_helpers.hpp"
#include "velkor/utils/link_piece.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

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

bool& open_quote_flag() {
  static bool open_quote = false;
  return open_quote;
}

fs::path project_file(std::string_view name) {
  return fs::current_path() / std::string(env::VELKOR_DIR) / std::string(name);
}

}  // namespace

std::optional<ParsedCommand> parse_command(std::string_view input) {
  std::string trimmed = text::strip(input);
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  const std::string one_line = text::replace(text::replace(trimmed, "\r\n", " "), "\n", " ");
  std::vector<std::string> words;
  bool fell_back = false;
  try {
    words = text::shell_split(one_line);
  } catch (const runtime::ValueError&) {
    // An unbalanced quote or a trailing backslash: plain words instead of an error.
    words = text::split(trimmed);
    fell_back = true;
  }
  if (words.empty()) return std::nullopt;
  ParsedCommand parsed;
  parsed.command = words.front();
  parsed.params.assign(words.begin() + 1, words.end());
  parsed.open_quote = fell_back && text::has_unclosed_quote(one_line);
  return parsed;
}

bool command_line_open_quote() {
  return open_quote_flag();
}

CommandLineScope::CommandLineScope(bool open_quote) : previous_(open_quote_flag()) {
  open_quote_flag() = open_quote;
}

CommandLineScope::~CommandLineScope() {
  open_quote_flag() = previous_;
}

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
  fs::path path = project_file(env::PROJECT_CONFIG_FILE);
  std::error_code ec;
  // No file yet: the default configuration, so the first command that saves one writes it whole.
  if (!fs::exists(path, ec)) return default_config::DEFAULT_PROJECT_CONFIG();
  std::string where =
      (fs::path(std::string(env::VELKOR_DIR)) / std::string(env::PROJECT_CONFIG_FILE)).string();
  if (fs::is_directory(path, ec)) throw runtime::FileError(EISDIR, where);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw runtime::FileError(errno != 0 ? errno : EIO, where);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw runtime::FileError(EIO, where);
  std::string content = s.str();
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

std::string collate_deltas(const Json& deltas) {
  if (!platform::misc::truthy(deltas)) return "No files were modified.";
  if (!deltas.is_array()) throw runtime::ValueError("The change records are not a list");
  const auto member_text = [](const Json& record, std::string_view key) -> std::string {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : text::dumps(*it);
  };
  std::string out;
  for (const Json& record : deltas) {
    if (!record.is_object()) throw runtime::ValueError("A change record is not an object");
    if (!out.empty()) out += "\n";
    out += "- `" + member_text(record, "filepath") + "`";
    const auto deleted = record.find("deleted");
    if (deleted != record.end() && platform::misc::truthy(*deleted)) out += " (deleted)";
    out += ": " + text::replace(member_text(record, "explanation"), "\n", "\n  ");
  }
  return out;
}

std::string project_config_text(const Json& value) {
  return text::dumps(value, {.indent = 2});
}

bool save_project_config(const Json& config) {
  const fs::path dir = fs::absolute(fs::current_path() / std::string(env::VELKOR_DIR));
  const fs::path path = dir / std::string(env::PROJECT_CONFIG_FILE);
  try {
    // Python's json module would write NaN, which no JSON reader (ours included) accepts back.
    if (holds_non_finite(config))
      throw runtime::ValueError("Out of range float values are not JSON compliant");
    env::make_dirs(dir.string());
    platform::misc::atomic_write_file(path.string(), project_config_text(config), std::nullopt);
    return true;
  } catch (const std::exception& e) {
    env::get_app().print(
        "\nError saving project configuration to " + path.string() + ": " + e.what(), "red");
    return false;
  }
}

namespace {
std::optional<double> valid_rate(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double rate = value.get<double>();
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}
}  // namespace

double get_dev_rate(env::App& app) {
  Json config;
  try {
    config = load_project_config();
  } catch (const std::exception&) {
    // An unreadable file: the configuration loaded at start (or at the last scan) still counts.
    if (app.project_config) config = *app.project_config;
  }
  if (!config.is_object() || !config.contains("dev_rate")) return env::DEFAULT_DEV_RATE;
  const Json& stored = config["dev_rate"];
  if (auto rate = valid_rate(stored)) return *rate;
  runtime::logging::warning("Ignoring invalid dev_rate in the project configuration: {}",
                            text::py_str(stored));
  return env::DEFAULT_DEV_RATE;
}

std::string format_hours_to_h_m(double hours) {
  if (!std::isfinite(hours) || hours < 0) return "0h 0m";
  const double minutes = std::round(hours * 60.0);
  // Beyond 2^53 minutes a double holds no exact minute; such a value shows its whole hours.
  constexpr double EXACT_LIMIT = 9007199254740992.0;
  if (minutes >= EXACT_LIMIT) return text::format_fixed(std::floor(hours), 0) + "h 0m";
  const auto whole = static_cast<std::int64_t>(minutes);
  return std::to_string(whole / 60) + "h " + std::to_string(whole % 60) + "m";
}

platform::tui::StyledText link_piece(std::string_view address) {
  platform::tui::StyledText piece(address, "blue");
  piece.stylize("link " + std::string(address), 0, piece.length());
  return piece;
}

bool isInitialised() {
  std::error_code ec;
  return fs::exists(project_file(env::PROJECT_CONFIG_FILE), ec) &&
         fs::exists(fs::current_path() / std::string(env::CODEBASE_SUMMARIES_DB), ec);
}

std::string load_last_goal() {
  fs::path path = project_file(LAST_GOAL_FILE);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    runtime::logging::warning("No last goal saved in {}", path.string());
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) {
    runtime::logging::warning("Could not read the last goal from {}", path.string());
    return {};
  }
  std::string content = s.str();
  if (!text::is_valid_utf8(content)) {
    runtime::logging::warning("The last goal file {} is not UTF-8 text", path.string());
    return {};
  }
  return content;
}

void save_last_goal(std::string_view goal) {
  env::make_dirs((fs::current_path() / std::string(env::VELKOR_DIR)).string());
  platform::misc::atomic_write_file(project_file(LAST_GOAL_FILE).string(), goal, 0644);
}

void save_last_proposal(std::string_view proposal) noexcept {
  try {
    env::make_dirs((fs::current_path() / std::string(env::VELKOR_DIR)).string());
    platform::misc::atomic_write_file(project_file(LAST_PROPOSAL_FILE).string(), proposal, 0644);
  } catch (const std::exception& e) {
    runtime::logging::warning("Could not save the last proposal: {}", e.what());
  }
}

namespace {
// The background tasks still running, so the quit can cancel them.
std::vector<platform::runtime::Task<void>>& live_tasks() {
  static std::vector<platform::runtime::Task<void>> tasks;
  return tasks;
}
void prune() {
  std::erase_if(live_tasks(), [](const auto& t) { return t.done(); });
}
}  // namespace

platform::runtime::Task<void> background_task(platform::runtime::Async<void> coro,
                                              std::string name) {
  prune();
  auto task = platform::runtime::background_task(std::move(coro), std::move(name));
  live_tasks().push_back(task);
  return task;
}

platform::runtime::Async<void> cancel_older_task(std::optional<platform::runtime::Task<void>> older,
                                                 std::string warning) {
  if (!older || older->done()) co_return;
  runtime::logging::warning("{}", warning);
  older->cancel();
  co_await runtime::first_finished(std::vector<platform::runtime::Task<void>>{*older});
}

std::size_t cancel_background_tasks() {
  prune();
  std::size_t n = 0;
  for (auto& t : live_tasks())
    if (t.cancel()) ++n;
  return n;
}

bool background_tasks_running() {
  prune();
  return !live_tasks().empty();
}

}  // namespace velkor::utils
