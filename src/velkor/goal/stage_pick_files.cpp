// Stage: select the goal's working set.

#include <string>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/pick_files.hpp"

namespace velkor::goal_pipeline {

platform::runtime::Async<void> run_pick_files(env::App& app) {
  const auto issue = env::require_issue(app);
  // A file list given by the user stands in for the model's selection, so the stage ends without
  // touching the record.
  if (issue->user_lists && !issue->user_lists->files.empty()) co_return;
  // Files already in the record mean that a selection was made before, hence the other message.
  app.disable_input(issue->files.empty() ? "Identifying relevant files"
                                         : "Recompiling list of relevant files");
  std::vector<std::string> files = co_await pick_files::pick_files(app);
  // An empty selection gets one more try; a second empty one is accepted.
  if (files.empty()) {
    platform::runtime::logging::info(
        "No files selected in first attempt. Retrying file selection.");
    files = co_await pick_files::pick_files(app);
  }
  // Stored before the check for emptiness, so an empty result also replaces an earlier list.
  issue->files = files;
  platform::runtime::logging::info("Relevant files: {}", platform::text::repr(files));
  if (files.empty()) {
    app.print("\nNo relevant files identified.", "yellow");
    co_return;
  }
  app.print("\nRelevant files:", "bold");
  for (const auto& f : files) app.print("  - " + f, "blue");
}

}  // namespace velkor::goal_pipeline
