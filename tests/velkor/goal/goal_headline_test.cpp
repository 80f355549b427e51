// The commit headline's pure parts: its choice from a reply list and its prompt.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "velkor/goal/goal_headline.hpp"

namespace {

namespace gh = velkor::goal_headline;
using velkor::testing::LogCapture;
using Json = nlohmann::ordered_json;

// Names are relative to the goal folder: "headline_prompt.txt" is looked up as
// "goal/headline_prompt.txt".
std::string golden(const std::string& name, const std::string& actual) {
  return velkor::testing::golden_text("goal/" + name, actual);
}

TEST(GoalHeadlinePrompt, MatchesTheGolden) {
  // The goal holds a newline and backticks, so the golden text also pins how a goal of several
  // lines and with code marks is placed in the prompt.
  const std::string prompt = gh::build_one_line_goal_prompt("Add a greeting\nto `hello.py`");
  EXPECT_EQ(prompt, golden("headline_prompt.txt", prompt));
}

// One row: the model's replies, the headline they must give, and a piece of text that the log must
// contain.
struct ChooseCase {
  std::string name;
  std::vector<Json> replies;
  std::string headline;
  std::string log;
};

// The first reply decides: text is trimmed and used; a missing, empty, null or blank reply gives
// the processed goal; a reply that is not a string gives the original goal. The "ignored" entry
// shows that a second reply has no effect.
TEST(GoalHeadlineChoice, Table) {
  const std::string processed = "processed goal", original = "original goal";
  // The log holds the reply before trimming, so the padded row expects "  Add a greeting\n" there
  // but "Add a greeting" as the headline.
  const std::string generated = "[INFO] Generated one-line goal: ";
  const std::vector<ChooseCase> cases = {
      {"padded", {Json("  Add a greeting\n")}, "Add a greeting", generated + "  Add a greeting\n"},
      {"two lines",
       {Json(" One\nTwo \n"), Json("ignored")},
       "One\nTwo",
       generated + " One\nTwo \n"},
      {"long",
       {Json(std::string(120, 'x'))},
       std::string(120, 'x'),
       generated + std::string(120, 'x')},
      {"empty list",
       {},
       processed,
       "[WARNING] LLM did not return a valid summary. Using processed goal."},
      {"empty text",
       {Json("")},
       processed,
       "[WARNING] LLM did not return a valid summary. Using processed goal."},
      {"null",
       {Json(nullptr)},
       processed,
       "[WARNING] LLM did not return a valid summary. Using processed goal."},
      {"blank",
       {Json(" \n\t")},
       processed,
       "[WARNING] LLM returned an empty or invalid summary after optimization. Using processed "
       "goal."},
      {"not text",
       {Json{{"summary", "x"}}},
       original,
       "[ERROR] Error calling LLM for one-line goal summary: The model's reply is not text."},
      {"a number",
       {Json(5)},
       original,
       "[ERROR] Error calling LLM for one-line goal summary: The model's reply is not text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    LogCapture log;
    EXPECT_EQ(gh::detail::choose_headline(c.replies, processed, original), c.headline);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
  }
}

}  // namespace
