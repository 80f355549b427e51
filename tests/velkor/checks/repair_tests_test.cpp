// The repair prompt, row by row against the goldens.
#include "velkor/checks/repair_tests.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "velkor/checks/build_lint_test_support.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/goal_record.hpp"

namespace {

namespace env = velkor::env;
using Json = nlohmann::ordered_json;
using velkor::testing::count_of;
using velkor::testing::FakeApp;
using velkor::testing::golden_prompt;
using velkor::testing::ScopedApp;

// The \\n inside the raw string is left for the JSON parser, which turns it into a real newline.
// The first explanation thus has two lines, and the second entry is a deleted file.
const Json DELTAS = Json::parse(R"([
  {"filepath": "calc.sh", "deleted": false, "explanation": "Rewrote add.\nKept sub."},
  {"filepath": "old_test.sh", "deleted": true, "explanation": "No longer needed."}])");

// The quoted lines, in order.
void expect_frame(const std::string& prompt, const std::string& test_id, const std::string& cmd) {
  // Each piece is looked for behind the one before it, so the list checks the order of the
  // sections as well as their wording. The last piece repeats a tool name and must be found once
  // more after the list of tools.
  const std::vector<std::string> pieces = {
      "\n# Task\n"
      "You are a coding and testing assistant with access to filesystem tools.\n"
      "Your task is to fix the following test:\n"
      "\n" +
          test_id + "\n\n",
      "`open_shell`",
      "\n\nTest command: `" + cmd + "`",
      "\n\nWhere possible, use parameters to run specific tests to increase efficiency.\n\n",
      "\n\n- ",
      "Iterate over the following steps strictly a maximum of 3 times:\n\n",
      "1) Run the identified failing test using the `open_shell` tool.\n\n",
      "\n\n## Output\n- ",
      "\"PASSED\"",
      "\"DELETED\"",
      "(<150 chars)",
      "\n\n# Goal\n",
      "\n\n# Modified Files\n",
      "\n\n# Available Tools\n"
      "- `fetch_summaries`: To get summaries of files.\n"
      "- `view_file`: To read the contents of a file.\n"
      "- `patch_file`: To perform a precise find-and-replace on a file's content.\n"
      "- `pattern_replace`: To perform a regex based find-and-replace.\n"
      "- `save_file`: To create a new file or completely overwrite an existing one.\n"
      "- `remove_file`: To delete a file.\n"
      "- `open_shell`: To execute allowed shell commands.\n\n",
      "`fetch_summaries`",
  };
  velkor::testing::expect_in_order(prompt, pieces);
  EXPECT_TRUE(prompt.starts_with(pieces[0]));
  EXPECT_TRUE(prompt.ends_with(".\n"));
  // Six guideline bullets and five steps, each followed by an empty line.
  EXPECT_EQ(count_of(prompt, ".\n\n- "), 5u);
  // The first step is not in this loop because the ordered pieces above already hold its full
  // text.
  for (const char* step : {"\n\n2) ", "\n\n3) ", "\n\n4) ", "\n\n5) "})
    EXPECT_EQ(count_of(prompt, step), 1u) << step;
  // The attempt limit, three times.
  EXPECT_EQ(count_of(prompt, " 3 "), 3u);
  // The two phrases add up to the three mentions counted above, 2 + 1, so the limit cannot appear
  // in another wording without failing one of the counts.
  EXPECT_EQ(count_of(prompt, "maximum of 3 times"), 2u);
  EXPECT_EQ(count_of(prompt, "after 3 attempts"), 1u);
}

// The rows cover how the goal text is chosen: a clarified goal wins unless it is empty, then the
// plain goal is used, even if that is empty too. \"No goal\" stands only for a missing record.
TEST(RepairPrompt, Table) {
  struct Row {
    const char* golden;
    bool record;
    std::string goal;
    std::optional<std::string> clarified;
    bool deltas;
    std::string goal_text;
    std::string modified;
  };
  // The expected text comes from the same helper the rest of the code can use, so the search below
  // checks where it is placed; its exact wording is held by the goldens.
  const std::string collated = velkor::goal_helpers::collate_deltas(DELTAS);
  const Row rows[] = {
      {"repair_goal_deltas.txt", true, "Make add right", std::nullopt, true, "Make add right",
       collated},
      {"repair_clarified_goal.txt", true, "Make add right", "Make add and only add right", true,
       "Make add and only add right", collated},
      {"repair_empty_clarified.txt", true, "Make add right", "", false, "Make add right",
       "No files were modified."},
      {"repair_empty_goal.txt", true, "", std::nullopt, false, "", "No files were modified."},
      {"repair_no_record.txt", false, "", std::nullopt, false, "No goal",
       "No files were modified."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    // A new app for each row keeps the record of one row from reaching the last one, which must
    // have none.
    FakeApp app;
    ScopedApp scoped(app);
    // The command has a no-break space in front and a blank behind, and the expected frame has
    // neither. Trimming ASCII blanks alone would leave the first one in the prompt.
    app.project_config = Json{{"testing", {{"command", "\u00a0sh run_tests.sh "}}}};
    if (row.record) {
      auto record = std::make_shared<env::GoalRecord>();
      record->goal = row.goal;
      record->clarified_goal = row.clarified;
      if (row.deltas) record->deltas = DELTAS;
      app.set_issue(record);
    }
    const std::string prompt = velkor::repair_tests::build_prompt(app, "run_tests.sh::test_add");
    expect_frame(prompt, "run_tests.sh::test_add", "sh run_tests.sh");
    EXPECT_EQ(prompt, golden_prompt(row.golden));
    EXPECT_NE(prompt.find("\n\n# Goal\n" + row.goal_text + "\n\n# Modified Files\n" + row.modified +
                          "\n\n# Available Tools\n"),
              std::string::npos);
  }
}

// Without any config the prompt is still built, with nothing between the backticks, and no error
// is raised.
TEST(RepairPrompt, NoTestCommand) {
  FakeApp app;
  ScopedApp scoped(app);
  const std::string prompt = velkor::repair_tests::build_prompt(app, "t::x");
  EXPECT_NE(prompt.find("\n\nTest command: ``\n"), std::string::npos);
}

}  // namespace
