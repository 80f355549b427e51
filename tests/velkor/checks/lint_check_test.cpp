// The lint repair prompt, with and without a fix command and target files.
#include "velkor/checks/lint_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkor/checks/build_lint_test_support.hpp"

namespace {

namespace lc = velkor::lint_check;
using velkor::testing::count_of;
using velkor::testing::golden_prompt;

// Each prompt is compared whole with its golden file and then searched for fixed fragments. The
// fragments do not depend on the golden, so a golden regenerated together with a changed prompt
// still has to satisfy them.
TEST(LintPrompt, Table) {
  struct Row {
    const char* golden;
    std::string fix;
    std::vector<std::string> files;
    std::string commands_and_targets;  // from the check line to the loop's first line
  };
  // The leading newline belongs to the span: without target files the four newlines in a row's
  // text and this one stand together, five in all, before the loop text.
  const std::string loop = "\nFollow this loop strictly a maximum of 3 times or until the\n";
  const std::string targets =
      "\nOnly inspect and modify the following files. Ignore issues in any other files:\n"
      "  - calc.sh\n"
      "  - src/a b.sh\n\n";
  const Row rows[] = {
      {"lint_fix_files.txt",
       "sh fix.sh",
       {"calc.sh", "src/a b.sh"},
       "  - Lint check: `sh lint.sh`\n  - Lint fix: `sh fix.sh`\n\n\n" + targets + loop},
      {"lint_fix_no_files.txt",
       "sh fix.sh",
       {},
       "  - Lint check: `sh lint.sh`\n  - Lint fix: `sh fix.sh`\n\n\n\n" + loop},
      {"lint_no_fix_files.txt",
       "",
       {"calc.sh", "src/a b.sh"},
       "  - Lint check: `sh lint.sh`\n\n\n" + targets + loop},
      {"lint_no_fix_no_files.txt", "", {}, "  - Lint check: `sh lint.sh`\n\n\n\n" + loop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    const std::string prompt = lc::build_prompt("sh lint.sh", row.fix, row.files);
    EXPECT_EQ(prompt, golden_prompt(row.golden));
    EXPECT_TRUE(prompt.starts_with("\n# Task\n"));
    // The row's text is wedged between the sentence before the commands and the one after the
    // loop's first line, so an extra or missing blank line inside this span fails here.
    EXPECT_NE(
        prompt.find("(verbatim, no added flags or redirection):\n" + row.commands_and_targets +
                    "lint check reports no errors (for the target files if provided):\n"),
        std::string::npos);
    // An empty fix command has to drop the whole line, not leave one with empty backticks.
    EXPECT_EQ(count_of(prompt, "  - Lint fix: "), row.fix.empty() ? 0u : 1u);
    // Commands and target files share the two-blank bullet, while the other lists start at the
    // margin and are not counted. With a fix command and two files the sum is 1 + 1 + 2 = 4; with
    // neither it is 1.
    EXPECT_EQ(count_of(prompt, "\n  - "), 1 + (row.fix.empty() ? 0 : 1) + row.files.size());
    // Five steps indented by two blanks.
    for (const char* step : {"\n  1) ", "\n  2) ", "\n  3) ", "\n  4) ", "\n  5) "})
      EXPECT_EQ(count_of(prompt, step), 1u) << step;
    EXPECT_NE(prompt.find("`view_file`"), std::string::npos);
    EXPECT_NE(prompt.find("`patch_file` and `pattern_replace`"), std::string::npos);
    EXPECT_NE(prompt.find("\n\nImportant restrictions:\n- "), std::string::npos);
    EXPECT_NE(prompt.find("so they pass the safety allow-list"), std::string::npos);
    EXPECT_NE(prompt.find("\n\n# Output\n- "), std::string::npos);
    EXPECT_NE(prompt.find("\"SUCCESS\""), std::string::npos);
    EXPECT_NE(prompt.find("comma separated list"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with(".\n"));
    // The attempt limit, three times.
    EXPECT_EQ(count_of(prompt, " 3 "), 3u);
  }
}

// The message carries its own leading newline, so the comparison is exact and a caller need not
// add a blank line.
TEST(LintPrompt, PassMessage) {
  EXPECT_EQ(lc::LINTING_PASS_MSG, "\nLinting checks have passed!");
}

}  // namespace
