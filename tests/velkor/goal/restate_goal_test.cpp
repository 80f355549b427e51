// The restatement prompt and reply reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/restate_goal.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using Entry = env::GoalRecord::ClarificationEntry;

// Reads the schema byte for byte, relative to VELKOR_SOURCE_DIR or, when that is unset, to the
// working directory. A file that can't be opened gives an empty string here, so the failure shows
// up later, in the caller's comparison.
std::string schema_golden() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  std::ifstream in(
      std::string(source ? source : ".") + "/tests/velkor/golden/reply_schemas/ClarifiedGoal.json",
      std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The second clarification has an empty answer, so the golden text also covers a question left
// unanswered.
TEST(RestateGoalPrompt, Golden) {
  testing::StepProject p;
  p.issue->clarified_goal = "Earlier restatement.";
  p.issue->clarification = std::vector<Entry>{{"French? (yes/no)", "yes"}, {"More?", ""}};
  const std::string prompt = restate_goal::build_rewrite_prompt(p.app);
  EXPECT_EQ(prompt, testing::golden_prompt("restate_goal", prompt));
  // The schema must be the last thing in the prompt. Exactly one newline is added after its text,
  // so a newline at the end of the schema file would have to appear as a blank line before the
  // closing fence.
  EXPECT_TRUE(prompt.ends_with("```json\n" + schema_golden() + "\n```\n"));
  EXPECT_EQ(prompt.find("Earlier restatement."), std::string::npos);
}

// No clarification is set here, yet the Clarifications heading is still expected between the goal
// and the task.
TEST(RestateGoalPrompt, QuotedLinesInOrder) {
  testing::StepProject p;
  testing::expect_in_order(
      restate_goal::build_rewrite_prompt(p.app),
      {"\n", "Markdown",
       "Here is the original goal and the clarifications:\n\n# Original Goal\nGreet in French.",
       "\n\n# Clarifications\n", "\n\n# Task\nRewrite the goal incorporating the clarifications.",
       "\n\n```json\n{", "}\n```\n"});
}

TEST(RestateGoalReply, Reader) {
  struct Case {
    Json reply;
    std::string goal;
    std::string error;
  };
  // The fallback stands in only for a missing key: an empty string that is present is kept as the
  // answer. A number, or a reply that is not an object at all, gives the error.
  const std::vector<Case> cases = {
      {Json::object(), "fallback", ""},
      {Json{{"clarified_goal", "New"}}, "New", ""},
      {Json{{"clarified_goal", ""}}, "", ""},
      {Json{{"clarified_goal", 3}}, "", "Invalid 'clarified_goal' in AI response"},
      {Json("text"), "", "Invalid 'clarified_goal' in AI response"},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(testing::error_of<platform::runtime::ValueError>(
                  [&] { got = restate_goal::detail::read_clarified_goal(c.reply, "fallback"); }),
              c.error);
    EXPECT_EQ(got, c.goal);
  }
}

}  // namespace
}  // namespace velkor
