// The file-selection prompt and reply reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/pick_files.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using Entry = env::GoalRecord::ClarificationEntry;

// Checks the file-selection prompt in the states an issue passes through, and the reader that
// turns the reply into a list of paths. The golden test keeps one project and lets its fields
// build up: a clarification entry set early is still there when the restated goal is emptied and
// set again. The reader test is a table in which the returned list, the error text and the log
// output are compared for each row.
TEST(PickFilesPrompt, Goldens) {
  testing::StepProject p;
  EXPECT_EQ(pick_files::build_prompt(p.app),
            testing::golden_prompt("pick_files_first", pick_files::build_prompt(p.app)));

  // After clarification: the restated goal, no questions, the selection under detailed summaries.
  p.issue->files = {"src/greet.py"};
  p.issue->clarification = std::vector<Entry>{{"French? (yes/no)", "yes"}};
  p.issue->clarified_goal = "Greet in French, with 'Bonjour'.";
  const std::string second = pick_files::build_prompt(p.app);
  EXPECT_EQ(second, testing::golden_prompt("pick_files_second", second));
  // A restated goal takes the place of the questions and answers, so the section is gone although
  // the issue still holds an entry.
  EXPECT_EQ(second.find("# Clarification"), std::string::npos);

  // Only the restatement is emptied. The question and answer set above remain, so this golden
  // covers a clarified issue with no restated goal.
  p.issue->clarified_goal = "";
  const std::string answers = pick_files::build_prompt(p.app);
  EXPECT_EQ(answers, testing::golden_prompt("pick_files_answers", answers));

  p.issue->clarified_goal = "Greet in French.";
  p.issue->proposal = "# Plan\nChange `greet`.\n```py\nx\n```";
  const std::string proposal = pick_files::build_prompt(p.app);
  EXPECT_EQ(proposal, testing::golden_prompt("pick_files_proposal", proposal));
}

TEST(PickFilesPrompt, QuotedLinesInOrder) {
  testing::StepProject p;
  // No restated goal is set, so the entry is shown, numbered from 1: "Q?" and "A" become "Q1: Q?"
  // and "A1: A".
  p.issue->clarification = std::vector<Entry>{{"Q?", "A"}};
  p.issue->proposal = "P";
  // The four tool lines form a single fragment, so they must follow each other with nothing in
  // between. The proposal is expected as plain text under its heading, with no fence around it.
  testing::expect_in_order(
      pick_files::build_prompt(p.app),
      {"Here's how I'll provide the context:", "Codebase File Structure", "Short File Summaries",
       "Detailed File Summaries", "Goal", "Clarification", "Proposal",
       "Follow the instructions below to complete your task:", "*only*",
       "- `fetch_summaries`: To get summaries of files.\n"
       "- `view_file`: To read the contents of a file.\n"
       "- `safe_shell`: To explore the file system.\n"
       "- `final_response`: To generate your final response.\n",
       "- *DO NOT* use any tools not listed above.", "\"dir1/dir2/filename.ext\"",
       "Here is the information to get started:\n\n# Codebase File Structure", "\n\n# Goal\n",
       "Greet in French.\n", "\n# Clarification\nQ1: Q?\nA1: A\n", "\n# Proposal\nP\n"});
}

TEST(PickFilesReply, Reader) {
  // An empty error means that the reply is accepted and files is the expected result.
  struct Case {
    Json reply;
    std::vector<std::string> files;
    std::string error;
  };
  // A reply without the key selects nothing and is no error. A bare string is not taken as a list
  // of one, and one element that is not text rejects the whole list: "a.py" is not kept when 3
  // follows it.
  const std::vector<Case> cases = {
      {Json::object(), {}, ""},
      {Json{{"files", Json::array({"a.py", "b.py"})}}, {"a.py", "b.py"}, ""},
      {Json{{"files", "a.py"}}, {}, "Invalid 'files' in AI response"},
      {Json{{"files", Json::array({"a.py", 3})}}, {}, "Invalid 'files' in AI response"},
      {Json::array(), {}, "Invalid 'files' in AI response"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the log lines of earlier rows out of the comparison below.
    testing::LogCapture log;
    // Assigned only if the reader returns, so it stays empty for a rejected reply, as the table
    // expects.
    std::vector<std::string> got;
    const std::string error = testing::error_of<platform::runtime::ValueError>(
        [&] { got = pick_files::detail::read_selection(c.reply); });
    EXPECT_EQ(error, c.error) << c.reply.dump();
    EXPECT_EQ(got, c.files);
    // The whole log is compared, so an accepted reply must log nothing and a rejected one exactly
    // this line.
    EXPECT_EQ(log.text(),
              c.error.empty()
                  ? ""
                  : "[ERROR] Unexpected format for 'files' in AI response; expected list.\n");
  }
}

}  // namespace
}  // namespace velkor
