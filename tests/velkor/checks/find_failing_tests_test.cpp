// The extraction prompt and its filtering instructions, row by row against the goldens.
#include "velkor/checks/find_failing_tests.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/checks/build_lint_test_support.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace {

namespace fft = velkor::find_failing_tests;
namespace env = velkor::env;
namespace goal_helpers = velkor::goal_helpers;
namespace utils = velkor::utils;
using Json = nlohmann::ordered_json;
using velkor::testing::FakeApp;
using velkor::testing::golden_prompt;
using velkor::testing::ScopedApp;

// A failing run as the runner reports it.
utils::ShellResult calc_result() {
  // Only three members are set; stderr, the error flag and the time-out flag keep their defaults,
  // which RunResultBlock below shows as an empty text and two times false.
  utils::ShellResult r;
  r.command = "sh run_tests.sh";
  r.stdout_text =
      "FAIL run_tests.sh::test_add: expected 5, got 6\nFAIL run_tests.sh::test_sub: expected 1, "
      "got -1\n";
  r.returncode = 1;
  return r;
}

// The line break in the first explanation and the deleted second file make both special forms of
// collate_deltas show up: an indented second line, "  Kept sub.", and the mark in "- `old_test.sh`
// (deleted): No longer needed."
const Json DELTAS = Json::parse(R"([
  {"filepath": "calc.sh", "deleted": false, "explanation": "Rewrote add.\nKept sub."},
  {"filepath": "old_test.sh", "deleted": true, "explanation": "No longer needed."}])");

// The quoted lines of the prompt, in order, and the fixed frame around the inserted values.
void expect_frame(const std::string& prompt, const std::string& cmd) {
  // The command is set between backticks here, so a caller has to pass the same text it gave to
  // build_prompt.
  const std::vector<std::string> pieces = {
      "\n# Task\n",
      "(<150 chars)",
      "'relative/file/path::test_name_or_function'",
      "\n\nExecuted Test Command: `" + cmd + "`",
      "\n\n# Test Output\n```json\n{\n",
      "\n```\n\n# Filtering Instructions\n",
      "\n# Output Instructions\n"
      "Your output should be a valid JSON object that conform to the schema below;\n"
      "return only raw JSON without any markdown fences or code blocks:\n\n```json\n",
      "\n```\n\n",
      "`tests` property of the output JSON object to an empty array",
  };
  velkor::testing::expect_in_order(prompt, pieces);
  // The ordered search accepts text before the first piece and after the last one; these two
  // checks pin the edges of the prompt.
  EXPECT_TRUE(prompt.starts_with("\n# Task\n"));
  EXPECT_TRUE(prompt.ends_with(".\n"));
  // The schema block is the reply schema's export, byte for byte.
  const std::string schema = velkor::testing::failed_test_list_golden();
  // An empty golden would turn the next search into one for an empty code block and hide the real
  // cause. ASSERT leaves this helper alone, so the calling test still goes on to its own checks.
  ASSERT_FALSE(schema.empty());
  EXPECT_NE(prompt.find("```json\n" + schema + "\n```\n"), std::string::npos);
}

TEST(FailingTestsPrompt, Table) {
  struct Row {
    const char* golden;
    bool filter;
    bool record;
    // nullopt and the empty string are separate rows because both have to fall back to the typed
    // goal.
    std::optional<std::string> clarified;
    bool deltas;
    std::string goal_line;  // the text after "## Goal\n"
    std::string modified;   // the text after "## Modified Files\n"
  };
  // The expected text comes from the helper itself, so this table checks where the records are
  // placed; their exact layout is pinned by the goldens and by the CollateDeltas test.
  const std::string collated = goal_helpers::collate_deltas(DELTAS);
  // The first row leaves its last two fields empty because the loop moves on before reading them.
  // The rows without deltas and the row without a record expect the same sentence about modified
  // files, but differ in the goal: typed or restated text against an empty line.
  const Row rows[] = {
      {"failing_tests_no_filter.txt", false, true, "Restated goal", true, "", ""},
      {"failing_tests_no_deltas.txt", true, true, "Restated goal", false, "Restated goal",
       "No files were modified."},
      {"failing_tests_deltas.txt", true, true, "Restated goal", true, "Restated goal", collated},
      {"failing_tests_empty_clarified.txt", true, true, "", true, "Typed goal", collated},
      {"failing_tests_no_clarified.txt", true, true, std::nullopt, false, "Typed goal",
       "No files were modified."},
      {"failing_tests_no_record.txt", true, false, std::nullopt, false, "",
       "No files were modified."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    // A new app for each row keeps a record from reaching the last row, which needs the issue to
    // be absent.
    FakeApp app;
    ScopedApp scoped(app);
    if (row.record) {
      auto record = std::make_shared<env::GoalRecord>();
      record->goal = "Typed goal";
      record->clarified_goal = row.clarified;
      // Without this assignment the record keeps its default deltas, which must read the same as
      // an empty list.
      if (row.deltas) record->deltas = DELTAS;
      app.set_issue(record);
    }
    const std::string prompt =
        fft::build_prompt("sh run_tests.sh", calc_result(), row.filter, app.issue());
    expect_frame(prompt, "sh run_tests.sh");
    EXPECT_EQ(prompt, golden_prompt(row.golden));
    const std::string section = fft::build_filter_section(row.filter, app.issue());
    // Including both neighbouring headings proves that the prompt holds exactly what
    // build_filter_section returns, with nothing added around it.
    EXPECT_NE(prompt.find("# Filtering Instructions\n" + section + "\n# Output Instructions\n"),
              std::string::npos);
    if (!row.filter) {
      EXPECT_EQ(section,
                "No filtering required, return the complete list of all failing tests. Don't "
                "include tests that pass.\n");
      continue;
    }
    EXPECT_TRUE(section.starts_with(
        "\nFilter the list of test identifiers based on the following logic:\n- "));
    // The first bullet follows its introduction after a single line break, so it is not counted:
    // three separators mean four bullets.
    EXPECT_EQ(velkor::testing::count_of(section, "\n\n- "), 3u);  // four bullets, blank lines
    EXPECT_NE(section.find(".\n\n## Modified Files\n" + row.modified + "\n\n## Goal\n" +
                           row.goal_line + "\n"),
              std::string::npos);
    // The search above would accept text after the goal; this makes the goal the last thing in the
    // section, even when it is empty and the section ends in a blank line.
    EXPECT_TRUE(section.ends_with("## Goal\n" + row.goal_line + "\n"));
  }
}

// The run result goes in as JSON with indent 2, ASCII escapes and the runner's own members.
TEST(FailingTestsPrompt, RunResultBlock) {
  FakeApp app;
  ScopedApp scoped(app);
  utils::ShellResult r;
  r.command = "sh t.sh";
  r.stdout_text = "FAIL: caf\xc3\xa9\n";
  r.returncode = 1;
  const std::string prompt = fft::build_prompt("sh t.sh", r, false, app.issue());
  EXPECT_NE(prompt.find("# Test Output\n"
                        "```json\n"
                        "{\n"
                        "  \"command\": \"sh t.sh\",\n"
                        "  \"stdout\": \"FAIL: caf\\u00e9\\n\",\n"
                        "  \"stderr\": \"\",\n"
                        "  \"returncode\": 1,\n"
                        "  \"error\": false,\n"
                        "  \"timed_out\": false\n"
                        "}\n"
                        "```\n"),
            std::string::npos);
  // Control bytes and NUL are escaped, characters beyond 16 bits become surrogate pairs; a
  // missing return code is null.
  r.stdout_text = std::string("a\0b\x01\xf0\x9f\x98\x80", 8);
  // An unset code must stay apart from 0, which would read as a successful run.
  r.returncode.reset();
  const std::string other = fft::build_prompt("sh t.sh", r, false, app.issue());
  // The output is eight bytes long, given by length because a plain C string would end at the NUL.
  // Its last four bytes are U+1F600: less 0x10000 that is 0xF600, whose upper ten bits give d83d
  // and lower ten bits de00.
  EXPECT_NE(other.find(R"("stdout": "a\u0000b\u0001\ud83d\ude00",)"), std::string::npos);
  EXPECT_NE(other.find(R"("returncode": null,)"), std::string::npos);
  // This covers the whole prompt, so a non-ASCII character in the instructions or the schema fails
  // here too.
  for (const unsigned char c : other) EXPECT_LT(c, 0x80);
}

}  // namespace
