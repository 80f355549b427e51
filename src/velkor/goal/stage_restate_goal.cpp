// Stage: restate the goal after a round of answered questions.

#include <string>

#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/restate_goal.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

platform::runtime::Async<void> run_restate_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  app.disable_input("Refining goal based on clarifications");
  // Copied before clarified_goal is overwritten, as the comparison below needs the old wording.
  const std::string previous = issue->clarified_goal ? *issue->clarified_goal : issue->goal;
  std::string restated = co_await restate_goal::restate_goal(app);
  issue->clarified_goal = restated;
  // An unchanged goal leaves last_goal and its saved copy as they were.
  if (restated == previous) {
    app.print("\nThe goal remains unchanged after clarification.", "yellow");
    co_return;
  }
  std::string keep = std::move(restated);
  if (!issue->directives.empty()) {
    // Directives go into the text that is shown and saved, one per line after the goal, but not
    // into clarified_goal, which was stored above without them.
    for (const auto& d : issue->directives) keep += "\n" + d;
  }
  app.last_goal = keep;
  utils::save_last_goal(app, keep);
  app.print("\nThe goal has been updated based on your clarifications:\n", "green");
  app.print(keep, "markdown");
}

}  // namespace velkor::goal_pipeline
