// The goal record's JSON form and the readers of its change records.

#include <filesystem>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::env {

using Json = nlohmann::ordered_json;

// nlohmann finds these free functions by argument-dependent lookup when a record is assigned to a
// JSON value, so they must stay in the record's own namespace.
void to_json(Json& j, const ClarificationEntry& entry) {
  j = Json::object();
  j["question"] = entry.question;
  j["answer"] = entry.answer;
}

void to_json(Json& j, const UserLists& lists) {
  j = Json::object();
  j["files"] = lists.files;
  j["focus"] = lists.focus;
  j["ignore"] = lists.ignore;
}

void to_json(Json& j, const FailedCheck& failed) {
  // Starts from a fresh object, so whatever j held is dropped; ordered_json keeps insertion order,
  // which makes the order of the assignments the order of the output.
  j = Json::object();
  j["check"] = failed.check;
  j["last_result"] = failed.last_result;
}

namespace {

// The key of a path in the record of the tools' last changes.
std::string change_key(const std::string& path) {
  // Works on the text alone and never touches the disk: "./src/a.cpp" and "src/x/../a.cpp" both
  // give "src/a.cpp", but links are not resolved and an absolute path never equals a relative one.
  return std::filesystem::path(path).lexically_normal().generic_string();
}

// A list of pairs as [[first, second], ...].
Json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  // `out` must already be an array: on an object, push_back would take a two-element list that
  // starts with a string as a key and its value.
  for (const auto& [first, second] : pairs) out.push_back({first, second});
  return out;
}

}  // namespace

std::optional<bool> GoalRecord::last_change_made(const std::string& path) const {
  std::lock_guard lock(modified_mutex_);
  const auto it = last_changes_.find(change_key(path));
  // Tells "no tool touched it" apart from a stored false, which means the last change failed.
  if (it == last_changes_.end()) return std::nullopt;
  return it->second;
}

void GoalRecord::note_change(const std::string& path, bool made) {
  std::lock_guard lock(modified_mutex_);
  // Overwrites, so the latest outcome wins: false for "a.cpp", then true for "./a.cpp", leaves one
  // entry, true. The list of modified files is not touched.
  last_changes_[change_key(path)] = made;
}

Json GoalRecord::to_json() const {
  Json j = Json::object();
  j["goal"] = goal;
  j["files"] = files;
  j["focus"] = focus;
  j["ignore"] = ignore;
  // Takes and releases the lock by itself, as checkpoint_id() does below, so the result is not one
  // snapshot across threads, and the caller must hold neither mutex.
  j["modified_files"] = modified_files();
  j["deltas"] = deltas;
  j["full_auto"] = full_auto;
  j["clarify"] = clarify;
  j["no_clarify"] = no_clarify;
  j["commit"] = commit;
  j["no_commit"] = no_commit;
  j["yolo"] = yolo;
  j["thinking"] = std::string(thinking.name());
  // Unlike the optional fields further down, this key is present even when unset, as null.
  j["llm_family"] = llm_family ? Json(std::string(llm_family->name())) : Json(nullptr);
  j["verbose"] = verbose;
  j["directives"] = directives;
  j["test"] = test;
  j["no_test"] = no_test;
  j["build"] = build;
  j["no_build"] = no_build;
  if (user_lists) j["user_lists"] = *user_lists;
  if (clarification) j["clarification"] = *clarification;
  if (clarified_goal) j["clarified_goal"] = *clarified_goal;
  if (proposal) j["proposal"] = *proposal;
  if (dev_time) j["dev_time"] = *dev_time;
  // An empty list here is left out altogether, while an empty `files` or `deltas` is written as
  // [].
  if (!declined_checks.empty()) j["declined_checks"] = pairs_json(declined_checks);
  if (!failed_checks.empty()) j["failed_checks"] = failed_checks;
  if (!check_changes.empty()) j["check_changes"] = pairs_json(check_changes);
  if (!unmade_changes.empty()) j["unmade_changes"] = pairs_json(unmade_changes);
  // One locked read is both tested and written, so another thread cannot change the id between the
  // two.
  if (auto id = checkpoint_id()) j["checkpoint_id"] = *id;
  return j;
}

namespace {

const Json& delta_key(const Json& delta, const char* key) {
  // find() on a non-object just returns end(), which would be reported as a missing key; this
  // check keeps the two errors apart.
  if (!delta.is_object())
    throw platform::runtime::ValueError("Invalid change record in the goal record's deltas");
  auto it = delta.find(key);
  if (it == delta.end()) throw platform::runtime::KeyError(platform::text::repr(key));
  // The reference points into `delta` and lives no longer than it does.
  return *it;
}

std::string delta_text(const Json& delta, const char* key) {
  const Json& value = delta_key(delta, key);
  // A null value fails here too.
  if (!value.is_string())
    throw platform::runtime::ValueError(std::string("Invalid '") + key +
                                        "' in the goal record's deltas");
  return value.get<std::string>();
}

}  // namespace

std::string delta_filepath(const Json& delta) {
  return delta_text(delta, "filepath");
}
std::string delta_explanation(const Json& delta) {
  return delta_text(delta, "explanation");
}
bool delta_deleted(const Json& delta) {
  return platform::misc::truthy(delta_key(delta, "deleted"));
}

GoalRecord& require_issue(const std::shared_ptr<GoalRecord>& record) {
  // The reference shares no ownership, so the caller must keep its shared_ptr while using it.
  if (!record) throw platform::runtime::RuntimeError("The application holds no goal record");
  return *record;
}

}  // namespace velkor::env
