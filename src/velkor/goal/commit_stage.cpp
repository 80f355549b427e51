// The explanations of the code-writing reply, and the commit of the files it names.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/vcs/vcs.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/goal/goal_headline.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace vcs = platform::vcs;
using Json = nlohmann::ordered_json;

namespace {

const Json& delta_list(const env::GoalRecord& record) {
  if (!record.deltas.is_array() && misc::truthy(record.deltas))
    throw platform::runtime::ValueError("Invalid 'deltas' in the goal record");
  return record.deltas;
}

// The path as reported, with a NUL shown as \x00 (an error text ends at a NUL).
std::string visible(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

// A model-reported path that must not reach git.
class StagingRefused : public platform::runtime::ValueError {
 public:
  explicit StagingRefused(const std::string& path)
      : ValueError("Refused to stage '" + visible(path) +
                   "': it must be a relative path inside the project, outside .git and .velkor.") {}
};

bool protected_component(const fs::path& path, const std::vector<std::string>& names) {
  for (const auto& part : path)
    if (std::find(names.begin(), names.end(), part.string()) != names.end()) return true;
  return false;
}

// The path as git gets it: lexically normalised and relative to the project directory, once it is
// known to stay inside the project (links followed) and outside .git and .velkor.
std::string checked_path(const fs::path& root, const std::string& reported) {
  if (reported.empty() || reported.find('\0') != std::string::npos) throw StagingRefused(reported);
  const fs::path given(reported);
  if (given.is_absolute()) throw StagingRefused(reported);
  const fs::path normal = given.lexically_normal();
  auto places = env::protected_places();
  if (normal.empty() || normal == "." || *normal.begin() == ".." ||
      protected_component(normal, places.names))
    throw StagingRefused(reported);
  try {
    const auto place = misc::resolve_confined(root, normal.string(), std::move(places));
    if (place.is_protected) throw StagingRefused(reported);
  } catch (const std::exception&) {
    // Whatever the resolver's reason, the model gets one answer.
    throw StagingRefused(reported);
  }
  return normal.string();
}

// One file of the commit message: the path as reported (or as staged, for a file no change
// record names) and its explanation.
struct MessageEntry {
  std::string path;
  std::string explanation;
};

void append_section(std::vector<std::string>& lines, const char* heading,
                    const std::vector<MessageEntry>& entries) {
  if (entries.empty()) return;
  lines.emplace_back(heading);
  for (const MessageEntry& entry : entries) {
    lines.push_back("  - " + entry.path);
    const std::string& explanation = entry.explanation;
    std::size_t pos = 0;
    while (true) {
      const std::size_t end = explanation.find('\n', pos);
      lines.push_back("    " + explanation.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    lines.emplace_back();
  }
}

std::string commit_message(const std::string& headline, const std::vector<MessageEntry>& modified,
                           const std::vector<MessageEntry>& deleted) {
  std::vector<std::string> lines{headline, ""};
  append_section(lines, "Modified files:", modified);
  append_section(lines, "Deleted files:", deleted);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return platform::text::strip(joined);
}

// The branch the commit went to; on a detached HEAD (or when the name cannot be read) a
// description of HEAD, so a commit that exists is never reported as failed.
Async<std::string> committed_to(const vcs::Repository& repo) {
  std::optional<std::string> name;
  bool known = true;
  try {
    name = co_await repo.branch();
  } catch (const std::exception& e) {
    logging::warning("Could not read the branch after committing: {}", e.what());
    known = false;
  }
  if (name) co_return *name;
  if (!known) co_return "HEAD";
  std::string id;
  try {
    id = co_await repo.short_head();
  } catch (const std::exception& e) {
    logging::warning("Could not read HEAD after committing: {}", e.what());
  }
  if (id.empty()) co_return "HEAD";
  co_return "HEAD (detached at " + id + ")";
}

void print_not_committed(env::App& app, const std::string& line) {
  app.print(line, "red");
  app.print("Your changes have been applied but not committed.", "yellow");
}

// What the commit holds: the paths to stage and to remove from the index, and the message's
// entries, the change records' first, in their order.
struct Staging {
  std::vector<std::string> to_add, to_remove;
  std::vector<MessageEntry> modified, deleted;
  std::vector<std::string> staged;  // every checked path, for telling the other files apart
};

void stage_deltas(Staging& out, const fs::path& root, const Json& deltas) {
  for (const Json& delta : deltas) {
    const bool is_deleted = env::delta_deleted(delta);
    const std::string path = checked_path(root, env::delta_filepath(delta));
    (is_deleted ? out.to_remove : out.to_add).push_back(path);
    (is_deleted ? out.deleted : out.modified)
        .push_back({env::delta_filepath(delta), env::delta_explanation(delta)});
    out.staged.push_back(path);
  }
}

// The explanation of a file that no change record names: by the check stage whose tools changed
// it first, else the code-writing stage's.
std::string other_explanation(const env::GoalRecord& record, const std::string& reported) {
  for (const auto& [path, check] : record.check_changes) {
    if (path != reported) continue;
    for (const detail::CheckStage& stage : detail::check_stages())
      if (stage.check == check) return stage.commit_explanation;
  }
  return "Changed while writing the code.";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Every other file the goal's tools changed, created or removed, with the deltas' path checks: a
// file that exists is staged unless git ignores it and does not track it; a file that is gone is
// removed from the index when git tracks it.
Async<void> stage_other_files(Staging& out, const fs::path& root, const vcs::Repository& repo,
                              const env::GoalRecord& record) {
  std::vector<std::string> candidates;
  std::vector<std::string> reported;
  for (const std::string& path : record.modified_files()) {
    const std::string checked = checked_path(root, path);
    if (contains(out.staged, checked) || contains(candidates, checked)) continue;
    candidates.push_back(checked);
    reported.push_back(path);
  }
  if (candidates.empty()) co_return;
  const std::vector<std::string> tracked = co_await repo.tracked(candidates);
  const std::vector<std::string> ignored = co_await repo.ignored(candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root / path, ec);
    const bool present = fs::exists(status) && !fs::is_directory(status);
    const bool is_tracked = contains(tracked, path);
    MessageEntry entry{path, other_explanation(record, reported[i])};
    if (present && (is_tracked || !contains(ignored, path))) {
      out.to_add.push_back(path);
      out.modified.push_back(std::move(entry));
    } else if (!fs::exists(status) && is_tracked) {
      out.to_remove.push_back(path);
      out.deleted.push_back(std::move(entry));
    }
  }
}

}  // namespace

namespace detail {
std::function<Async<std::string>(env::App&)>& commit_headline() {
  static std::function<Async<std::string>(env::App&)> source = goal_headline::goal_headline;
  return source;
}
}  // namespace detail

void print_explanations(env::App& app) {
  const auto record = env::require_issue(app);
  app.print("\nExplanation of code changes:", "underline");
  const Json& deltas = delta_list(*record);
  if (!misc::truthy(deltas)) {
    app.print("No code changes were generated.", "yellow");
    return;
  }
  for (const Json& delta : deltas) {
    if (env::delta_deleted(delta))
      app.print("\n" + env::delta_filepath(delta) + " (DELETED)", "red");
    else
      app.print("\n" + env::delta_filepath(delta), "blue");
    app.print(env::delta_explanation(delta), "markdown");
    const std::string path = env::delta_filepath(delta);
    for (const auto& [unmade, why] : record->unmade_changes) {
      if (unmade != path) continue;
      app.print("This change was not made: " + why + ".", "red");
      break;
    }
  }
}

Async<bool> run_auto_commit(env::App& app) {
  const auto record = env::require_issue(app);
  if (record->no_commit) co_return true;
  const Json config = app.project_config ? *app.project_config : utils::load_project_config();
  const bool auto_commit =
      config.is_object() && config.contains("auto_commit") && misc::truthy(config["auto_commit"]);
  if (!record->commit && !auto_commit) co_return true;
  if (!misc::truthy(record->deltas)) co_return true;
  // A goal whose listed changes were not all made is not committed, also when it asks to be.
  if (!record->unmade_changes.empty()) {
    app.print("\nCommit skipped: the goal's listed changes were not all made.", "yellow");
    co_return true;
  }
  // The setting commits goals that end well; a goal asking for its commit gets it regardless.
  if (!record->commit && !record->failed_checks.empty()) {
    app.print("\nAuto-commit skipped: the goal has failing checks.", "yellow");
    co_return true;
  }

  std::optional<vcs::Repository> repo;
  try {
    repo = co_await vcs::Repository::open(app.project_root.string());
  } catch (const vcs::NotARepository&) {
    if (record->commit)
      app.print("\n#commit directive found, but this is not a git repository. Skipping commit.",
                "yellow");
    else
      logging::info(
          "auto_commit is on, but the project is not inside a git repository; skipping commit.");
  } catch (const std::exception& e) {
    logging::warning("Failed to initialise git access: {}", e.what());
    app.print(
        "\nCould not initialize git repository. Is git installed and in your PATH? Skipping "
        "commit.",
        "yellow");
  }
  if (!repo) co_return true;

  bool committed = false;
  try {
    Staging staging;
    const fs::path root = fs::weakly_canonical(app.project_root);
    stage_deltas(staging, root, delta_list(*record));
    co_await stage_other_files(staging, root, *repo, *record);
    if (!staging.to_add.empty()) co_await repo->add(std::move(staging.to_add));
    if (!staging.to_remove.empty()) co_await repo->remove_from_index(std::move(staging.to_remove));
    const auto headline_source = detail::commit_headline();
    const std::string headline = co_await headline_source(app);
    co_await repo->commit(commit_message(headline, staging.modified, staging.deleted));
    committed = true;
  } catch (const vcs::GitCommandError& e) {
    print_not_committed(app, std::string("\nAn error occurred while committing: ") + e.what());
  } catch (const StagingRefused& e) {
    print_not_committed(app, std::string("\nAn error occurred while committing: ") + e.what());
  } catch (const std::exception& e) {
    logging::exception("An unexpected error occurred during auto-commit.");
    print_not_committed(
        app, std::string("\nAn unexpected error occurred during auto-commit: ") + e.what());
  }
  // The changes stay as they are: what was staged stays staged.
  if (!committed) co_return false;
  const std::string branch = co_await committed_to(*repo);
  app.print("\nChanges committed to branch '" + branch + "'.", "green");
  co_return true;
}

}  // namespace velkor::goal_pipeline
