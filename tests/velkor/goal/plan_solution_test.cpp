// The proposal prompt and reply readers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "velkor/goal/plan_solution.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// Checks the proposal prompt, which depends on the issue, on the project configuration and on two
// optional arguments, the previous proposal and the user's feedback. The first tests vary these
// inputs and compare whole prompts or the test command quoted inside them, and a further one pins
// the order of the sections. The last test covers the readers that each take one field out of the
// model's reply, with their own rules for a missing or mistyped value.
TEST(PlanSolutionPrompt, Goldens) {
  testing::StepProject p;
  p.issue->files = {"src/greet.py"};
  p.issue->clarified_goal = "Greet in French, with 'Bonjour'.";
  const std::string first = plan_solution::build_prompt(p.app, {}, {});
  EXPECT_EQ(first, testing::golden_prompt("plan_solution_first", first));

  // With both texts given, the prompt gains the earlier proposal and the feedback on it.
  const std::string revision =
      plan_solution::build_prompt(p.app, Text("# Old plan\nUse 'Salut'."), Text("Use Bonjour."));
  EXPECT_EQ(revision, testing::golden_prompt("plan_solution_revision", revision));

  // Empty feedback: no block, so neither the earlier proposal nor the feedback.
  const std::string empty = plan_solution::build_prompt(p.app, Text("# Old plan"), Text(""));
  EXPECT_EQ(empty, testing::golden_prompt("plan_solution_empty_feedback", empty));
  EXPECT_EQ(empty, first);

  // This replaces the project's whole configuration with a testing section that has no command, so
  // the prompt quotes an empty command, a bare pair of backticks.
  p.app.project_config = Json{{"testing", {{"enabled", false}}}};
  const std::string no_command = plan_solution::build_prompt(p.app, {}, {});
  EXPECT_EQ(no_command, testing::golden_prompt("plan_solution_no_test_command", no_command));
  EXPECT_NE(no_command.find("(``)"), std::string::npos);
}

TEST(PlanSolutionPrompt, TestCommandFromTheConfiguration) {
  testing::StepProject p;
  struct Case {
    // No value stands for a project without a configuration, which is a different case from an
    // empty object.
    std::optional<Json> config;
    std::string command;
    std::string error;
  };
  // A missing configuration, section or command, a null section and an empty command all give an
  // empty command. Surrounding white space is trimmed, so "\t make test \n" is quoted as "make
  // test". A value of the wrong type is an error that names the key by its path.
  const std::vector<Case> cases = {
      {std::nullopt, "", ""},
      {Json::object(), "", ""},
      {Json{{"testing", nullptr}}, "", ""},
      {Json{{"testing", {{"command", ""}}}}, "", ""},
      {Json{{"testing", {{"command", "\t make test \n"}}}}, "make test", ""},
      {Json{{"testing", "pytest"}}, "", "Project configuration key 'testing' is not an object"},
      {Json{{"testing", {{"command", 3}}}}, "",
       "Project configuration key 'testing.command' is not text"},
  };
  for (const auto& c : cases) {
    // The project is shared by all rows, but each row replaces the configuration in full, so
    // nothing carries over from the row before.
    p.app.project_config = c.config;
    std::string prompt;
    EXPECT_EQ(testing::error_of<platform::runtime::ValueError>(
                  [&] { prompt = plan_solution::build_prompt(p.app, {}, {}); }),
              c.error);
    // A failed build leaves the prompt empty, so the command is looked for only in rows without an
    // error. For "make test" the text sought is the command in backticks within parentheses.
    if (c.error.empty()) EXPECT_NE(prompt.find("(`" + c.command + "`)"), std::string::npos);
  }
}

TEST(PlanSolutionPrompt, QuotedLinesInOrder) {
  testing::StepProject p;
  // The test command here comes from the configuration StepProject starts with. Both optional
  // texts are passed, so their sections must stand between the file contents and the closing
  // reminder.
  testing::expect_in_order(
      plan_solution::build_prompt(p.app, Text("PREV"), Text("FEED")),
      {"\n# Task\n",
       "**high-level proposal**",
       "You will be provided with:",
       "## Instructions",
       "**Proposal Content**",
       "\"Developer time estimate\"",
       "under 2 minutes",
       "**File References**",
       "`dir/dir2/file.ext`",
       "**Tool Usage**",
       "`fetch_summaries`",
       "`view_file`",
       "`safe_shell`",
       "`final_response`",
       "(`pytest -q`)",
       "**Final Step**",
       "Here's the information to get started:\n\n# Goal\nGreet in French.",
       "\n\n# Codebase File Structure\n",
       "\n\n# Contents of Relevant Files\n(no files)",
       "\n\n\n# Previous Proposal\nPREV\n\n# User Feedback\nFEED\n",
       "\n\n# Task Completion\nRemember to call the `final_response` tool and return its output as "
       "your final response.\n"});
}

TEST(PlanSolutionReply, Readers) {
  const Json valid = {{"text", "Plan"}, {"files", Json::array({"a.py"})}, {"dev_time", 2}};
  EXPECT_EQ(plan_solution::detail::read_text(valid), "Plan");
  EXPECT_EQ(plan_solution::detail::read_files(valid), std::vector<std::string>{"a.py"});
  // The estimate is handed back as JSON, which lets the reader return a whole number, a fraction
  // or null.
  EXPECT_EQ(plan_solution::detail::read_dev_time(valid), Json(2));
  EXPECT_EQ(plan_solution::detail::read_dev_time(Json{{"dev_time", 2.0}}), Json(2.0));
  // The estimate is optional: a missing key and an explicit null both read as null.
  EXPECT_EQ(plan_solution::detail::read_dev_time(Json::object()), Json(nullptr));
  EXPECT_EQ(plan_solution::detail::read_dev_time(Json{{"dev_time", nullptr}}), Json(nullptr));
  // A missing file list reads as empty, whereas a missing text is a KeyError, because a proposal
  // cannot do without its text.
  EXPECT_EQ(plan_solution::detail::read_files(Json::object()), std::vector<std::string>{});

  using platform::runtime::KeyError;
  using platform::runtime::ValueError;
  EXPECT_EQ(testing::error_of<KeyError>([] { plan_solution::detail::read_text(Json::object()); }),
            "'text'");
  EXPECT_EQ(
      testing::error_of<ValueError>([] { plan_solution::detail::read_text(Json{{"text", 1}}); }),
      "Invalid 'text' in AI response");
  EXPECT_EQ(testing::error_of<ValueError>(
                [] { plan_solution::detail::read_files(Json{{"files", Json::array({1})}}); }),
            "Invalid 'files' in AI response");
  // A number written as text is refused and not converted.
  EXPECT_EQ(testing::error_of<ValueError>(
                [] { plan_solution::detail::read_dev_time(Json{{"dev_time", "2"}}); }),
            "Invalid 'dev_time' in AI response");
}

}  // namespace
}  // namespace velkor
