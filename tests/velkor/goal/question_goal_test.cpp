// The clarifying-questions prompt and reply reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/question_goal.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using Entry = env::GoalRecord::ClarificationEntry;

// One StepProject serves both builds, so the second prompt differs from the first only through the
// two fields set on the goal record in between.
TEST(QuestionGoalPrompt, Goldens) {
  testing::StepProject p;
  p.issue->files = {"src/greet.py", "README.md"};
  const std::string first = question_goal::build_prompt(p.app);
  EXPECT_EQ(first, testing::golden_prompt("question_goal_no_history", first));
  // With no clarification set, nothing but blank lines stands between the goal and the manifest
  // heading.
  EXPECT_NE(first.find("Greet in French.\n\n\n\n# Relevant Files Manifest\n"), std::string::npos);

  // Two rounds: the history numbers every entry from Q1 on; the prompt keeps the goal itself.
  p.issue->clarified_goal = "Restated.";
  // The second entry has an empty answer on purpose. It still takes a number, so E? comes out as
  // Q5; were it skipped, E? would be Q4 and the check below would fail.
  p.issue->clarification =
      std::vector<Entry>{{"A?", "a"}, {"B?", ""}, {"C?", "c"}, {"D?", "d"}, {"E?", "e"}};
  const std::string history = question_goal::build_prompt(p.app);
  EXPECT_EQ(history, testing::golden_prompt("question_goal_history", history));
  EXPECT_NE(history.find("Q5: E?\nA5: e\n\n\n\n# Relevant Files Manifest\n"), std::string::npos);
  // The restated goal was set before this build, so its absence shows that the prompt does not
  // take its goal from clarified_goal.
  EXPECT_EQ(history.find("Restated."), std::string::npos);
}

// Unlike Goldens, this record lists no files, which brings out the "(no files)" text under both
// file headings. The single history entry is Q1. The history text ends with two newlines and the
// manifest text opens with two, together the four that Goldens finds between the last answer and
// that heading.
TEST(QuestionGoalPrompt, QuotedLinesInOrder) {
  testing::StepProject p;
  p.issue->clarification = std::vector<Entry>{{"A?", "a"}};
  testing::expect_in_order(
      question_goal::build_prompt(p.app),
      {"\n",
       "Here's the information that will be provided:",
       "    - Goal",
       "(if any)",
       "    - Relevant Files Manifest",
       "    - Contents of Relevant Files",
       "Follow the instructions below to complete your task:",
       "You have access to the following tools to help you complete your task:",
       "        - `fetch_summaries`",
       "        - `view_file`",
       "        - `safe_shell`",
       "        - `final_response`",
       "*DO NOT* use any tools not listed above.",
       "\"Should the button have a border? (yes/no)\"",
       "\"Should emails be accepted as usernames? (accept/reject)\"",
       "Here's the context:\n\n# Goal\n",
       "Greet in French.\n\n# Clarification History\n\nQ1: A?\nA1: a\n\n",
       "\n\n# Relevant Files Manifest\n(no files)",
       "\n\n# Contents of Relevant Files\n\n(no files)",
       "\n\n# Task Completion\nCall the `final_response` tool and return its output to complete "
       "your task.\n"});
}

TEST(QuestionGoalReply, Reader) {
  struct Case {
    Json reply;
    std::vector<std::string> questions;
    std::string error;
  };
  // A missing key and an empty array both mean no questions. An object in place of the array, or a
  // null inside it, is an error.
  const std::vector<Case> cases = {
      {Json::object(), {}, ""},
      {Json{{"questions", Json::array()}}, {}, ""},
      {Json{{"questions", Json::array({"A?", "B?"})}}, {"A?", "B?"}, ""},
      {Json{{"questions", Json{{"q", "A?"}}}}, {}, "Invalid 'questions' in AI response"},
      {Json{{"questions", Json::array({nullptr})}}, {}, "Invalid 'questions' in AI response"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts empty. When the reader throws, the
    // assignment never happens, and the comparison with the empty list still holds.
    std::vector<std::string> got;
    EXPECT_EQ(testing::error_of<platform::runtime::ValueError>(
                  [&] { got = question_goal::detail::read_questions(c.reply); }),
              c.error);
    EXPECT_EQ(got, c.questions);
  }
}

}  // namespace
}  // namespace velkor
