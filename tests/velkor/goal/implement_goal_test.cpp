// The code-writing prompt and reply reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "velkor/goal/implement_goal.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;

// Checks the text that build_prompt assembles from the issue held by a StepProject, and how
// read_deltas treats a model reply. The golden test changes one issue field at a time and builds
// the prompt again after each change, so the order of its steps matters. The second test pins
// quoted fragments and their order, and the last one feeds hand-written JSON to the reader without
// any project.
TEST(ImplementGoalPrompt, Goldens) {
  testing::StepProject p;
  p.issue->files = {"src/greet.py", "README.md"};
  // clarified_goal absent, then empty: the goal; then set: the restatement.
  const std::string absent = implement_goal::build_prompt(p.app);
  EXPECT_EQ(absent, testing::golden_prompt("implement_goal_no_proposal", absent));
  // With no proposal the goal is the last section, so the prompt has to stop right after its line.
  EXPECT_TRUE(absent.ends_with("\n\n# Goal\n\nGreet in French.\n"));
  p.issue->clarified_goal = "";
  EXPECT_EQ(implement_goal::build_prompt(p.app), absent);
  p.issue->clarified_goal = "Greet with 'Bonjour'.";
  p.issue->proposal = "";
  const std::string set = implement_goal::build_prompt(p.app);
  EXPECT_EQ(set, testing::golden_prompt("implement_goal_clarified", set));
  // The proposal brings its own code fence. The prompt wraps it in a markdown fence without
  // altering it, so the expected ending has two closing fence lines in a row: the proposal's, then
  // the wrapper's.
  p.issue->proposal = "# Plan\n```py\nreturn 'Bonjour'\n```";
  const std::string proposal = implement_goal::build_prompt(p.app);
  EXPECT_EQ(proposal, testing::golden_prompt("implement_goal_proposal", proposal));
  EXPECT_TRUE(
      proposal.ends_with("Greet with 'Bonjour'.\n# Proposal\n\n```markdown\n# Plan\n```py\nreturn "
                         "'Bonjour'\n```\n```\n"));
}

TEST(ImplementGoalPrompt, QuotedLinesInOrder) {
  testing::StepProject p;
  p.issue->proposal = "P";
  // The section names come first in the introduction and again as headings near the end, which is
  // why they appear twice in this list. No files are set here, so the contents section reads "(no
  // files)".
  testing::expect_in_order(
      implement_goal::build_prompt(p.app),
      {"I need help making changes to my codebase to achieve a specified goal.\n"
       "Here's the information I can provide:\n",
       "Codebase File Structure",
       "Contents of Relevant Files",
       "Goal",
       "Proposal",
       "Follow the instructions below to complete your task:",
       "- `fetch_summaries`: To get summaries of files.\n",
       "- `view_file`: To read the contents of a file.\n",
       "- `save_file`: To create a new file or completely overwrite an existing one.\n",
       "- `patch_file`: To perform a precise find-and-replace on a file's content.\n",
       "- `pattern_replace`: To perform a regex-based find-and-replace.\n",
       "- `remove_file`: To delete a file.\n",
       "- `open_shell`: To execute shell commands.\n",
       "(>75%)",
       "*do not*",
       "Apply Clean Code principles when writing or modifying code.",
       "*must*",
       "*must*",
       "True",
       "False",
       "Here's the information to get started:\n\n# Codebase File Structure\n\n",
       "└── README.md\n\n# Contents of Relevant Files\n\n(no files)\n\n# Goal\n\nGreet in French.\n"
       "# Proposal\n\n```markdown\nP\n```\n"});
}

TEST(ImplementGoalReply, Reader) {
  const Json deltas =
      Json::array({Json{{"filepath", "a.py"}, {"deleted", false}, {"explanation", "x"}}});
  EXPECT_EQ(implement_goal::detail::read_deltas(Json{{"deltas", deltas}}), deltas);
  // An empty list is a valid reply and comes back as it is.
  EXPECT_EQ(implement_goal::detail::read_deltas(Json{{"deltas", Json::array()}}), Json::array());
  // A missing key and a value of the wrong type are told apart: the first is a KeyError whose text
  // is the quoted key, the second a ValueError.
  EXPECT_EQ(testing::error_of<platform::runtime::KeyError>(
                [] { implement_goal::detail::read_deltas(Json::object()); }),
            "'deltas'");
  EXPECT_EQ(testing::error_of<platform::runtime::ValueError>(
                [] { implement_goal::detail::read_deltas(Json{{"deltas", "none"}}); }),
            "Invalid 'deltas' in AI response");
}

}  // namespace
}  // namespace velkor
