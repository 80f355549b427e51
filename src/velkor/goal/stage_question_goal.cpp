// Stage: rounds of clarifying questions, each followed by a restatement of the goal.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/question_goal.hpp"

namespace velkor::goal_pipeline {

namespace detail {

// Runs until the model has no more questions or max_rounds is used up. A limit of zero or less
// asks nothing and goes straight to the closing message.
platform::runtime::Async<void> run_question_rounds(env::App& app, int max_rounds) {
  const auto issue = env::require_issue(app);
  // Drops any earlier history, so a repeated stage starts afresh.
  issue->clarification.emplace();
  // Gives the first restatement something to be compared with, and leaves the plain goal in place
  // when nothing is asked.
  issue->clarified_goal = issue->goal;
  for (int round = 0; round < max_rounds; ++round) {
    app.disable_input("Thinking about the goal");
    const std::vector<nlohmann::ordered_json> questions =
        co_await question_goal::question_goal(app);
    app.enable_input();
    if (questions.empty()) break;
    app.expect_an_answer();
    app.print(
        "\nPlease provide answers to the following questions (Ctrl+S/Ctrl+Enter to submit, Ctrl+R "
        "to reset):");
    std::vector<env::GoalRecord::ClarificationEntry> entries;
    entries.reserve(questions.size());
    for (const auto& q : questions) {
      // Refers into the list of questions, which lives in the coroutine's frame and so stays valid
      // across the wait below.
      const std::string& question = q.at("question").get_ref<const std::string&>();
      // The number comes from the answers gathered so far, so it starts at Q1 in each round.
      app.print("\nQ" + std::to_string(entries.size() + 1) + ": " + question);
      app.enter_text_prompt();
      std::string answer = co_await app.wait_for_input();
      entries.push_back({question, std::move(answer)});
    }
    // The record grows only by whole rounds, so a cancelled round leaves nothing behind.
    issue->clarification->insert(issue->clarification->end(), entries.begin(), entries.end());
    app.print("\nClarifications:", "underline");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      app.print("\nQ" + n + ": " + entries[i].question);
      app.print("A" + n + ": " + entries[i].answer, "blue");
    }
    // Has to follow the insertion above, because the rewrite prompt is built from the record's
    // history. It is awaited so that the next round starts after the restatement.
    co_await run_restate_goal(app);
  }
  // Reached both when the model asks nothing and when the rounds run out.
  app.print("\nNo further clarification needed.", "green");
  app.leave_prompt();
}

}  // namespace detail

platform::runtime::Async<void> run_question_goal(env::App& app) {
  co_await detail::run_question_rounds(app, env::MAX_CLARIFICATION_ROUNDS);
}

}  // namespace velkor::goal_pipeline
