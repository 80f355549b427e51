/*
 * Builds a small project on disk together with the matching in-memory state, so that a prompt
 * builder can run on `app` without a scan or a model. The constructor writes the files, then sets
 * the tree, the summaries, the config and the goal record on the app. The tree and summaries are
 * written out by hand, so a change to the files must be repeated in both. A test adjusts the
 * record through `issue` after construction and then builds its prompt from `app`.
 */
#pragma once
// A three-file project with its tree, summaries and goal record, for the goal-step tests and
// benchmarks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_app.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/tree_of.hpp"

namespace velkor::testing {

// A three-file project (src/greet.py, src/util.py, README.md) with a goal record.
struct StepProject {
  // The order of these members matters: `scoped` is built from `app`, so it must come after it,
  // and it is destroyed first.
  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
  std::shared_ptr<env::GoalRecord> issue = std::make_shared<env::GoalRecord>();

  StepProject() {
    namespace fs = std::filesystem;
    fs::create_directories(project.root() / "src");
    TempProject::write(project.root() / "src/greet.py", "def greet():\n    return 'Hello'\n");
    TempProject::write(project.root() / "src/util.py", "X = 1\n");
    TempProject::write(project.root() / "README.md", "# Greeter\n```sh\npython -m greet\n```\n");
    app.codebase_structure = tree_of({"README.md", "src/greet.py", "src/util.py"});
    auto summaries = std::make_shared<env::SummariesMap>();
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"README.md", "How to run the greeter."},
             {"src/greet.py", "The greeting function."},
             {"src/util.py", "A constant."}}) {
      env::SummaryEntry entry;
      // The checksum is a fixed "c" and the line count below a fixed 2, whatever the file holds;
      // src/util.py has one line.
      entry.checksum = std::optional<std::string>("c");
      entry.set_data(nlohmann::ordered_json{{"filepath", path},
                                            {"short_summary", text},
                                            {"summary", "Detailed: " + text},
                                            {"num_lines", 2}});
      (*summaries)[path] = entry;
    }
    app.codebase_summaries = summaries;
    // The spaces around the command are deliberate input: they tell a reader that trims it from
    // one that does not.
    app.project_config = nlohmann::ordered_json{{"testing", {{"command", "  pytest -q  "}}}};
    issue->goal = "Greet in French.";
    issue->user_lists = env::GoalRecord::UserLists{{}, {"**"}, {}};
    app.set_issue(issue);
  }
};

}  // namespace velkor::testing
