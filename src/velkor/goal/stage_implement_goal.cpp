// Stage: write the code under a fresh checkpoint, then hold the reply's change records against
// what the file tools did.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/implement_goal.hpp"

namespace velkor::goal_pipeline {

namespace {

// The change records that no file tool made, with why, in list order: a model's list is only its
// word, and a write that failed is no change made (unless a later one of the file succeeded).
std::vector<std::pair<std::string, std::string>> unmade_changes(const env::GoalRecord& record) {
  std::vector<std::pair<std::string, std::string>> unmade;
  if (!record.deltas.is_array()) return unmade;
  for (const nlohmann::ordered_json& delta : record.deltas) {
    std::string path = env::delta_filepath(delta);
    const std::optional<bool> made = record.last_change_made(path);
    if (made == true) continue;
    unmade.emplace_back(std::move(path),
                        made.has_value() ? "its last change failed" : "no file tool changed it");
  }
  return unmade;
}

}  // namespace

platform::runtime::Async<void> run_implement_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  app.disable_input("Writing code");
  co_await detail::create_stage_checkpoint(app,
                                           "Error creating a checkpoint before writing code: ");
  issue->deltas = co_await implement_goal::implement_goal(app);
  issue->unmade_changes = unmade_changes(*issue);
}

}  // namespace velkor::goal_pipeline
