// The approvals of project commands: one reader and one writer of the user's approvals file.

#include "velkor/utils/command_approvals.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::utils {
namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace text = platform::text;

namespace {

// The approvals are kept out of the models' reach with the rest of the settings folder.
static_assert(APPROVALS_FILE.starts_with(env::APP_CONFIG_DIR) &&
              APPROVALS_FILE[env::APP_CONFIG_DIR.size()] == '/');

// `mutex` guards `approved`; hold it for each access. Commands are stored stripped, as
// is_command_approved looks them up.
struct RunApprovals {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> approved;  // (real project path, command)
};

RunApprovals& run_approvals() {
  static RunApprovals approvals;
  return approvals;
}

// The key of the project: its real path, so that a link to it or another spelling is the same
// project and a different folder of the same name is not.
std::string project_key(const fs::path& project_root) {
  // canonical throws when the folder does not exist: is_command_approved turns that into a
  // refusal, while approve_command lets it pass to its caller.
  return fs::canonical(project_root).string();
}

// The file's mapping: no project when there is none. Raises for a file that cannot be read, is too
// long, or is not the object this module writes.
Json read_approvals(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A failed check is not a missing file. Treated as one, it would give an empty mapping that
    // approve_command could then write over the existing approvals.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw runtime::FileError(ec.value(), path.string());
    return Json{{"projects", Json::object()}};
  }
  const std::string bytes = read_file_head(path, APPROVALS_MAX_BYTES);
  if (bytes.size() > APPROVALS_MAX_BYTES)
    throw runtime::ValueError("The approvals file " + path.string() + " is too large");
  Json value;
  try {
    value = Json::parse(bytes);
  } catch (const Json::exception&) {
    throw runtime::ValueError("The approvals file " + path.string() + " is not JSON");
  }
  // For a value that is no object, end() only fills the variable; the next line tests is_object
  // first, so the iterator is not dereferenced.
  const auto projects = value.is_object() ? value.find("projects") : value.end();
  if (!value.is_object() || projects == value.end() || !projects->is_object())
    throw runtime::ValueError("The approvals file " + path.string() +
                              " is not a mapping of projects");
  // Checked for the whole file, so one malformed project makes it approve nothing for the others
  // either, and `listed` can rely on arrays.
  for (const auto& commands : *projects) {
    if (!commands.is_array())
      throw runtime::ValueError("The approvals file " + path.string() +
                                " holds a project that is not a list");
  }
  return value;
}

// The match is exact: an approval of "make test" does not cover "make test -j4". Entries that are
// not strings are skipped.
bool listed(const Json& approvals, const std::string& project, std::string_view command) {
  const Json& projects = approvals.at("projects");
  const auto it = projects.find(project);
  if (it == projects.end()) return false;
  for (const Json& entry : *it)
    if (entry.is_string() && entry.get_ref<const std::string&>() == command) return true;
  return false;
}

}  // namespace

std::optional<fs::path> approvals_path() {
  return home_file(APPROVALS_FILE);
}

bool project_commands_allowed_by_environment() {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(ALLOW_PROJECT_COMMANDS).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

std::vector<ConfiguredCommand> configured_commands(const std::optional<Json>& config,
                                                   std::string_view section) {
  struct Entry {
    std::string_view section, key, kind, setter;
  };
  // The order of the rows is the order of the result, so the lint check comes before the lint fix.
  // A section without a row gives an empty list.
  static constexpr Entry ENTRIES[] = {
      {"linting", "check", "lint check", "/linting"},
      {"linting", "fix", "lint fix", "/linting"},
      {"testing", "command", "test", "/testing"},
      {"building", "command", "build", "/building"},
  };
  std::vector<ConfiguredCommand> out;
  const Json block = config_section(config, section);
  for (const Entry& e : ENTRIES) {
    if (e.section != section) continue;
    std::string command = config_text(block, section, e.key);
    if (!command.empty())
      out.push_back({std::string(e.kind), std::string(e.setter), std::move(command)});
  }
  return out;
}

bool is_command_approved(const fs::path& project_root, std::string_view command) {
  const std::string cmd = text::strip(command);
  // Comes before the environment test, so an empty command is refused even when the variable
  // approves everything.
  if (cmd.empty()) return false;
  if (project_commands_allowed_by_environment()) return true;
  std::string project;
  try {
    project = project_key(project_root);
  } catch (const std::exception& e) {
    runtime::logging::warning("No project command is approved: {}", e.what());
    return false;
  }
  {
    RunApprovals& run = run_approvals();
    // The block ends the lock before the file is read, so a slow disk does not hold up other
    // threads.
    std::lock_guard lock(run.mutex);
    if (run.approved.contains({project, cmd})) return true;
  }
  const auto path = approvals_path();
  if (!path) return false;
  try {
    // Read afresh at each call, so an approval that another process has recorded counts without a
    // restart.
    return listed(read_approvals(*path), project, cmd);
  } catch (const std::exception& e) {
    runtime::logging::warning("No project command is approved: {}", e.what());
    return false;
  }
}

void approve_command(const fs::path& project_root, std::string_view command) {
  const std::string cmd = text::strip(command);
  if (cmd.empty()) return;
  // Resolved before anything is recorded: if the real path cannot be found, this throws and not
  // even the run's approval is kept.
  const std::string project = project_key(project_root);
  {
    RunApprovals& run = run_approvals();
    std::lock_guard lock(run.mutex);
    // Recorded before the file is touched, so each failure below leaves the approval valid for
    // this run.
    run.approved.emplace(project, cmd);
  }
  const auto path = approvals_path();
  if (!path) throw runtime::RuntimeError("No home directory: the approval holds for this run only");
  // A file that is damaged or too large throws here, before the write at the end could replace it.
  Json approvals = read_approvals(*path);
  if (listed(approvals, project, cmd)) return;
  // operator[] adds a null for a project not yet in the file, which the next line turns into a
  // list. A first approval of "make test" in /home/me/app gives {"projects": {"/home/me/app":
  // ["make test"]}}.
  Json& commands = approvals["projects"][project];
  if (!commands.is_array()) commands = Json::array();
  commands.push_back(cmd);
  write_private_file(*path, approvals.dump(2) + "\n");
}

void approve_configured_commands(const fs::path& project_root, const std::optional<Json>& config) {
  // Each command is a separate read and, if new, a separate write. An exception stops the loop,
  // with the earlier commands already recorded.
  for (const char* section : {"linting", "testing", "building"})
    for (const ConfiguredCommand& command : configured_commands(config, section))
      approve_command(project_root, command.text);
}

namespace detail {
// Clears the memory only: commands recorded in the approvals file stay approved.
void forget_run_approvals() {
  RunApprovals& run = run_approvals();
  std::lock_guard lock(run.mutex);
  run.approved.clear();
}
}  // namespace detail

}  // namespace velkor::utils
