// The goal pipeline: the gates, the stages in their fixed order, and the outcome.

#include "velkor/goal/goal_pipeline.hpp"

#include <algorithm>
#include <exception>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

namespace velkor::goal_pipeline {

namespace logging = platform::runtime::logging;
using platform::runtime::Cancelled;
using Json = nlohmann::ordered_json;

namespace detail {

StageTable default_stages() {
  StageTable t;
  t.save_last_goal = [](env::App& app, std::string_view goal) { utils::save_last_goal(app, goal); };
  t.ensure_balance = [](env::App& app) { return balance::balance_gate(app); };
  t.track_low_balance = [](std::optional<std::string> id) { analytics::track_low_balance(id); };
  t.prep_system = prep_system;
  t.run_pick_files = run_pick_files;
  t.run_question_goal = run_question_goal;
  t.run_plan_solution = run_plan_solution;
  t.run_implement_goal = run_implement_goal;
  t.print_explanations = print_explanations;
  t.run_repair_tests = run_repair_tests;
  t.run_lint_check = run_lint_check;
  t.run_build_check = run_build_check;
  t.run_auto_commit = run_auto_commit;
  t.format_hours_to_h_m = [](double hours) { return utils::format_hours_to_h_m(hours); };
  t.get_dev_rate = [](env::App& app) { return utils::get_dev_rate(app); };
  t.track_goal_success = [](std::optional<std::string> id) { analytics::track_goal_success(id); };
  t.track_goal_failure = [](std::optional<std::string> id, std::string reason) {
    analytics::track_goal_failure(std::move(id), std::move(reason));
  };
  return t;
}

StageTable& stages() {
  static StageTable table = default_stages();
  return table;
}

}  // namespace detail

namespace {

bool unset(const std::optional<std::string>& value) {
  return !value || value->empty();
}

// A stopped goal leaves its current attempt's edits in place; the user is told which they are.
void report_interrupted_attempt(env::App& app) {
  if (const auto report = checkpoints::take_interrupt_report()) app.print(*report, "yellow");
}

// The savings line of a goal whose proposal gave an estimate.
void print_savings(env::App& app, const detail::StageTable& s, const env::GoalRecord& record) {
  if (!record.dev_time || record.dev_time->is_null()) return;
  const Json& value = *record.dev_time;
  if (!value.is_number())
    throw platform::runtime::ValueError("Invalid 'dev_time' in the goal record");
  const double hours = value.get<double>();
  if (!(hours > 0)) return;
  app.count_dev_time(hours);
  const std::string formatted_time = s.format_hours_to_h_m(hours);
  const double active_rate = s.get_dev_rate(app);
  const double cost_saved = hours * active_rate;
  platform::tui::StyledText line;
  line.append("\nPS: You saved ~" + formatted_time + " of developer time, saving you ~", "white");
  line.append("$" + platform::text::format_fixed(cost_saved, 0, true), "green");
  line.append(" [$" + utils::rate_display(active_rate) + "/h]");
  app.print(line);
}

// A goal from the sign-in and balance gates through every stage to its outcome; the caller
// handles cancellation and failures around it.
Async<void> run_goal(env::App& app, const detail::StageTable& s, std::string user_input) {
  if (unset(app.user_id) || unset(app.firebase_id_token)) {
    app.print("\nYou must be logged in to use velkor.", "red");
    app.back_to_command_mode();
    co_return;
  }
  if (const balance::Gate gate = co_await s.ensure_balance(app); gate != balance::Gate::GO_ON) {
    if (balance::report_stop(app, gate)) s.track_low_balance(app.user_id);
    app.back_to_command_mode();
    co_return;
  }

  co_await s.prep_system(app, std::move(user_input));
  // The record this goal's preparation published; nothing replaces it while the goal runs.
  const auto record = env::require_issue(app);
  co_await s.run_pick_files(app);

  const bool full_auto = record->full_auto;
  bool clarify = true;
  if (full_auto && !record->clarify) {
    app.print("\n#full-auto directive detected. Skipping clarification step.", "yellow");
    clarify = false;
  } else if (!full_auto && !record->clarify && record->no_clarify) {
    app.print("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
    clarify = false;
  }
  if (clarify) {
    co_await s.run_question_goal(app);
    if (record->clarification && !record->clarification->empty()) co_await s.run_pick_files(app);
  }

  co_await s.run_plan_solution(app, full_auto);
  co_await s.run_implement_goal(app);
  s.print_explanations(app);
  co_await s.run_repair_tests(app);
  co_await s.run_lint_check(app);
  co_await s.run_build_check(app);
  const bool commit_stands = co_await s.run_auto_commit(app);

  // Listed changes that were not made, or a check that still fails, make the goal no success,
  // whatever the other stages did.
  if (!record->unmade_changes.empty() || !record->failed_checks.empty()) {
    std::vector<std::string> reasons;
    if (!record->unmade_changes.empty()) {
      std::vector<std::string> paths;
      for (const auto& [path, why] : record->unmade_changes)
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
      app.print("\nThe goal's listed changes were not all made: " +
                    platform::text::join(paths, ", ") + ".",
                "red");
      reasons.emplace_back("Changes not made");
    }
    std::vector<std::string> names;
    for (const env::FailedCheck& failed : record->failed_checks) {
      app.print(detail::failed_check_line(failed), "red");
      names.push_back(failed.check);
    }
    if (!names.empty()) reasons.push_back("Failing checks: " + platform::text::join(names, ", "));
    s.track_goal_failure(app.user_id, platform::text::join(reasons, "; "));
    app.goal_status = std::string(record->unmade_changes.empty() ? FAILED_CHECKS : NOT_MADE);
    co_return;
  }
  // The commit stage has said what happened; a success line after it would hide that.
  if (!commit_stands) {
    s.track_goal_failure(app.user_id, "Changes not committed");
    app.goal_status = std::string(NOT_COMMITTED);
    co_return;
  }
  app.print("\nTask completed! Keep velkoring!🤘", "green");
  print_savings(app, s, *record);
  s.track_goal_success(app.user_id);
  app.goal_status = "success";
}

void fail_goal(env::App& app, const detail::StageTable& s, const std::string& reason) {
  app.goal_status = "failure";
  app.print("\nFailed to complete goal: " + reason, "red");
  s.track_goal_failure(app.user_id, reason);
}

}  // namespace

Async<void> goal_pipeline(env::App& app, std::string user_input) {
  // A copy, so a goal runs with the callees it started with.
  const detail::StageTable s = detail::stages();
  app.goal_status.reset();
  app.unanswerable_prompt.reset();
  s.save_last_goal(app, user_input);
  try {
    co_await run_goal(app, s, std::move(user_input));
  } catch (const Cancelled&) {
    if (!app.unanswerable_prompt) {
      app.goal_status = "cancelled";
      report_interrupted_attempt(app);
      checkpoints::mark_goal_ended(app.project_root, app.issue());
      app.back_to_command_mode();
      throw;
    }
    // No one could answer a prompt: the goal failed, it was not cancelled.
    logging::error("\nFailed to complete goal: {}", *app.unanswerable_prompt);
    fail_goal(app, s, *app.unanswerable_prompt);
  } catch (const std::exception& e) {
    logging::exception("\nFailed to complete goal.");
    fail_goal(app, s, e.what());
  }
  // Whatever the outcome, the next start may remove this goal's checkpoints.
  checkpoints::mark_goal_ended(app.project_root, app.issue());
  app.back_to_command_mode();
}

}  // namespace velkor::goal_pipeline
