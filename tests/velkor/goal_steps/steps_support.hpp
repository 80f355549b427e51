/*
 * Gives prompt tests their input and two ways to check the output. StepProject sets up files on
 * disk and an app whose tree, summaries, config and goal record describe them. A test changes the
 * record if it needs to, builds a prompt from `app`, and then compares it whole with
 * golden_prompt() or in parts with expect_in_order(). The parts check suits text whose
 * surroundings may change, while the golden one covers every character.
 */
#pragma once
// What the goal-step tests share: a small project with its tree, summaries and goal record, and
// the golden prompts.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/golden.hpp"
#include "support/temp_project.hpp"
#include "velkor/env.hpp"
#include "velkor/goal_steps/tree_of.hpp"

namespace velkor::testing {

// The golden prompt of tests/velkor/golden/goal_steps/<name>.txt (golden_text's rules).
inline std::string golden_prompt(std::string_view name, const std::string& actual) {
  return golden_text("goal_steps/" + std::string(name) + ".txt", actual);
}

// Each of `lines` appears in `text`, in this order.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  // The search resumes after the previous match, so matches can't overlap and a repeated line
  // needs a second occurrence. In "a b a", the lines {"a", "a"} match at 0 and 4, while {"b", "b"}
  // fails on the second.
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    // After a miss the position stays where it was, so the remaining lines are still checked and
    // one run reports each that is missing.
    if (found != std::string::npos) at = found + line.size();
  }
}

// A three-file project (src/greet.py, src/util.py, README.md) with a goal record.
struct StepProject {
  // `scoped` takes `app` in its initialiser, so it has to be declared after it; it is also
  // destroyed before it.
  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
  std::shared_ptr<env::GoalRecord> issue = std::make_shared<env::GoalRecord>();

  StepProject() {
    namespace fs = std::filesystem;
    // The src folder must exist before the two files are written into it.
    fs::create_directories(project.root() / "src");
    TempProject::write(project.root() / "src/greet.py", "def greet():\n    return 'Hello'\n");
    TempProject::write(project.root() / "src/util.py", "X = 1\n");
    TempProject::write(project.root() / "README.md", "# Greeter\n```sh\npython -m greet\n```\n");
    // These paths, and the keys of the summaries below, repeat the files written above and must be
    // kept in step with them.
    app.codebase_structure = tree_of({"README.md", "src/greet.py", "src/util.py"});
    auto summaries = std::make_shared<env::SummariesMap>();
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"README.md", "How to run the greeter."},
             {"src/greet.py", "The greeting function."},
             {"src/util.py", "A constant."}}) {
      env::SummaryEntry entry;
      // A placeholder that is the same for each file and is not computed from its contents.
      entry.checksum = std::optional<std::string>("c");
      entry.data = nlohmann::ordered_json{{"filepath", path},
                                          {"short_summary", text},
                                          {"summary", "Detailed: " + text},
                                          {"num_lines", 2}};
      (*summaries)[path] = entry;
    }
    app.codebase_summaries = summaries;
    // The padding around the command makes it visible whether the code that uses it trims it.
    app.project_config = nlohmann::ordered_json{{"testing", {{"command", "  pytest -q  "}}}};
    issue->goal = "Greet in French.";
    issue->user_lists = env::GoalRecord::UserLists{{}, {"**"}, {}};
    // The record is handed over last, once its goal and lists are filled in.
    app.set_issue(issue);
  }
};

}  // namespace velkor::testing
