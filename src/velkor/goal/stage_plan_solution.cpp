// Stage: propose a solution and revise it on the user's feedback until it is accepted.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/ai/tools/shown_command.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/plan_solution.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

namespace {

using Json = nlohmann::ordered_json;

// Saves each proposal as it is shown, before the user has accepted it.
void show(env::App& app, std::string_view heading, const std::string& text) {
  app.print(heading, "bold");
  app.print(text, "markdown");
  utils::save_last_proposal(app, text);
}

// Everything is read from the reply before the record changes, so a bad reply changes nothing.
void accept(env::App& app, env::GoalRecord& issue, const Json& proposal, const std::string& text) {
  Json dev_time = plan_solution::detail::read_dev_time(proposal);
  // A file list given by the user fixes the working set; the proposal's files are then neither
  // read nor added.
  const bool merge_files = !issue.user_lists || issue.user_lists->files.empty();
  std::vector<std::string> files;
  if (merge_files) {
    // The files already chosen come first and the proposal's after them: a.cpp in the record and
    // b.cpp in the proposal go to the filter as a.cpp, b.cpp. Working on a copy keeps the record
    // unchanged if a step throws.
    files = issue.files;
    for (auto& f : plan_solution::detail::read_files(proposal)) files.push_back(std::move(f));
    files = goal_helpers::filter_selections(app.codebase_structure, files);
  }
  issue.proposal = text;
  issue.dev_time = std::move(dev_time);
  if (merge_files) issue.files = std::move(files);
  app.leave_prompt();
}

}  // namespace

// Ends when a proposal is accepted, at once with auto_accept or on the user's "y". The proposal
// and its text must always change together, since accept takes the files and time from one and
// stores the other.
platform::runtime::Async<void> run_plan_solution(env::App& app, bool auto_accept) {
  const auto issue = env::require_issue(app);
  app.disable_input("Working on a solution");
  Json proposal = co_await plan_solution::plan_solution(app);
  std::string text = plan_solution::detail::read_text(proposal);
  show(app, "\nHere's the proposed solution:\n", text);
  if (auto_accept) {
    app.print("\nProposal auto-accepted in #full-auto mode.", "yellow");
    accept(app, *issue, proposal, text);
    co_return;
  }
  while (true) {
    app.expect_an_answer();
    app.print("\nDo you accept the proposal?");
    app.print("  (Y) Proceed with writing code.", "green");
    app.print("  (N) Provide feedback to generate a new proposal.", "red");
    app.print("\nCtrl+R to reset.", "white");
    const std::string choice = co_await app.get_choice();
    ai::tools::shown_command::print_answer(app, platform::text::upper(choice));
    // Only the lower-case letters match here; the upper-case form is just for display.
    if (choice == "y") {
      accept(app, *issue, proposal, text);
      co_return;
    }
    // Any other key repeats the question about the same proposal, without a new model call.
    if (choice != "n") continue;
    app.print(
        "\nPlease enter your feedback on the proposed solution. (Ctrl+S/Ctrl+Enter to submit, "
        "Ctrl+R to reset the goal):");
    // The text prompt is entered and the input enabled before the wait, because the input was
    // disabled while the model worked.
    app.enter_text_prompt();
    app.enable_input();
    std::string feedback = co_await app.wait_for_input();
    app.print("\nFeedback:", "bold");
    app.print(feedback, "blue");
    app.disable_input("Updating the solution");
    // The call receives the latest text and the feedback on it; feedback from earlier turns is not
    // passed again. The text is overwritten only afterwards, since the call needs the old one.
    proposal = co_await plan_solution::plan_solution(app, text, feedback);
    text = plan_solution::detail::read_text(proposal);
    show(app, "\nHere's a revised proposal:\n", text);
  }
}

}  // namespace velkor::goal_pipeline
