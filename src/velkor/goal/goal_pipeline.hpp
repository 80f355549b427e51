#pragma once
// One goal from its text to the commit: the gates, the preparation, the stages in their fixed
// order, and the outcome in app.goal_status.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/command_approvals.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::goal_pipeline {

template <typename T = void>
using Async = platform::runtime::Async<T>;

// The goal outcome of a goal whose stages all ran while a check still fails.
inline constexpr std::string_view FAILED_CHECKS = "failed checks";
// The goal outcome of a goal whose stages all ran while changes its code-writing reply listed were
// not made.
inline constexpr std::string_view NOT_MADE = "changes not made";
// The goal outcome of a goal whose checks pass but whose asked-for commit failed.
inline constexpr std::string_view NOT_COMMITTED = "not committed";

// Runs one goal. A failed goal ends normally with goal_status "failure" (the red line names its
// cause); a goal whose listed changes were not all made ends with NOT_MADE and a red line naming
// them, without the success line (and the red lines of any failed checks); one whose checks still
// fail ends with FAILED_CHECKS and a red line per check, without the success line; one whose
// asked-for commit failed (and no check) ends with NOT_COMMITTED,
// the commit stage's lines last; a cancelled one sets "cancelled", cleans up and passes the
// cancellation on, unless a prompt could not be asked (app.unanswerable_prompt), which fails the
// goal instead. `user_input` is taken by value so the coroutine owns it.
Async<void> goal_pipeline(env::App& app, std::string user_input);

// ---- the stages, in the order the pipeline calls them ----
// A goal without #full-auto needs a person to accept its proposal: without anyone to answer,
// it fails first of all (app.expect_an_answer), before any model call or change. Otherwise:
// Initialises a new project, shows the goal, scans the codebase, builds the new goal record and
// has the configured commands it will run approved (approve_stage_commands), then brings the
// summaries up to date and publishes the record. In a project not yet initialised the commands
// of the configuration it ships are approved first, before the initialisation.
Async<void> prep_system(env::App& app, std::string user_input);
Async<void> run_pick_files(env::App& app);
Async<void> run_question_goal(env::App& app);
// Restates the goal from the clarifications so far; a changed goal is shown and saved.
Async<void> run_restate_goal(env::App& app);
Async<void> run_plan_solution(env::App& app, bool auto_accept = false);
// Writes the code; then each change record the reply lists whose file no tool changed, or whose
// last change failed, goes into the record's unmade_changes.
Async<void> run_implement_goal(env::App& app);
// The explanations of the code-writing reply's changes.
void print_explanations(env::App& app);
// The verification stages: each decides from the configuration and the directives whether it
// runs, makes a fresh checkpoint, and contains its worker's errors. A check that runs and does not
// pass in the end (its worker's error included) goes into the record's failed_checks; the files
// its tools changed first go into check_changes.
Async<void> run_repair_tests(env::App& app);
Async<void> run_lint_check(env::App& app);
Async<void> run_build_check(env::App& app);
// Stages the goal's changes (the reported ones and every other file its tools changed) and
// commits them with a generated headline when asked to; the auto_commit setting alone does not
// commit a goal with failing checks. False when a commit was asked for and its staging or commit
// failed (the lines that say so are printed; the changes stay as they are), true otherwise.
Async<bool> run_auto_commit(env::App& app);

namespace detail {

// The whole clarification driver, with the round limit as a parameter (0 or less: no round).
Async<void> run_question_rounds(env::App& app, int max_rounds);

// Makes a new, empty checkpoint in a worker thread and waits for it (also when cancelled, so the
// record it writes is the one the stage started for). An ordinary error is logged with its trace
// as `log_prefix` + its text and the stage goes on; Cancelled passes.
Async<void> create_stage_checkpoint(const env::App& app, std::string log_prefix);

// One verification stage as data: the test and build stages read a configuration section and two
// directive flags; the lint stage (no section) always runs.
struct CheckStage {
  // The check's name in the goal's outcome ("tests", "lint", "build").
  std::string check;
  std::optional<std::string> section;
  bool env::GoalRecord::* refusing_flag = nullptr;
  bool env::GoalRecord::* forcing_flag = nullptr;
  std::string refused_message;
  std::string forced_without_command_message;
  std::string not_enabled_message;
  std::string no_command_message;
  std::string status_text;
  std::string checkpoint_error_log;
  std::string worker_error_log;
  // The outcome line of a check that does not pass, before its last result (style red).
  std::string failure_line;
  // The commit message's explanation of a file that only this stage changed.
  std::string commit_explanation;
  std::function<Async<env::CheckResult>(env::App&)> worker;
  // The configured commands the worker is about to run; each needs the user's approval first.
  std::function<std::vector<utils::ConfiguredCommand>(env::App&)> commands;
};
CheckStage test_stage();
CheckStage lint_stage();
CheckStage build_stage();
// The three in stage order.
const std::vector<CheckStage>& check_stages();
// The outcome line of a failed check: its stage's failure line and the last result.
std::string failed_check_line(const env::FailedCheck& failed);
// Decides from the configuration and the flags whether the stage runs, and whether the user
// approved the configured commands it would run (asking about each one not approved on this
// machine; "n" skips the stage with a yellow line; without a terminal the goal fails with a line
// naming the command, app.unanswerable_prompt); then shows its status,
// makes a checkpoint and awaits its worker, logging (not raising) their ordinary errors. The
// configuration is read before any flag is tested, so a broken one raises even when refused.
// A stage declined for this goal (record.declined_checks) prints that line and runs nothing.
Async<void> run_check_stage(env::App& app, const CheckStage& stage);
// The same decision for every stage of the goal of `record`, before its first model call: the
// configured commands of the stages that will run are asked about now (a no is kept in
// record.declined_checks), and without a terminal the goal fails here with a line naming every
// unapproved one of them. Prints nothing for a stage skipped for any other reason; its own turn
// says why.
Async<void> approve_stage_commands(env::App& app, env::GoalRecord& record);

// Where the commit stage takes its headline (goal_headline by default); tests replace it.
std::function<Async<std::string>(env::App&)>& commit_headline();

// The callees of the preparation, defaulting to the real functions; tests replace entries.
struct PrepTable {
  std::function<bool()> is_initialised;
  std::function<nlohmann::ordered_json()> load_project_config;
  std::function<Async<void>(env::App&)> prepare_codebase;
  // Blocking: the preparation runs it on the worker pool.
  std::function<env::CodebaseTree(env::App&)> scan_codebase;
  std::function<Async<summarise_codebase::SummariesOutcome>(env::App&)> summarise_codebase;
  std::function<std::shared_ptr<env::GoalRecord>(env::App&, std::string_view)> compose_issue;
  std::function<Async<void>(env::App&, env::GoalRecord&)> approve_stage_commands;
};
PrepTable default_prep_callees();
PrepTable& prep_callees();

// Every callee of the pipeline, defaulting to the real functions; tests replace entries.
struct StageTable {
  std::function<void(env::App&, std::string_view)> save_last_goal;
  std::function<Async<balance::Gate>(env::App&)> ensure_balance;
  std::function<void(std::optional<std::string>)> track_low_balance;
  std::function<Async<void>(env::App&, std::string)> prep_system;
  std::function<Async<void>(env::App&)> run_pick_files;
  std::function<Async<void>(env::App&)> run_question_goal;
  std::function<Async<void>(env::App&, bool)> run_plan_solution;
  std::function<Async<void>(env::App&)> run_implement_goal;
  std::function<void(env::App&)> print_explanations;
  std::function<Async<void>(env::App&)> run_repair_tests;
  std::function<Async<void>(env::App&)> run_lint_check;
  std::function<Async<void>(env::App&)> run_build_check;
  std::function<Async<bool>(env::App&)> run_auto_commit;
  std::function<std::string(double)> format_hours_to_h_m;
  std::function<double(env::App&)> get_dev_rate;
  std::function<void(std::optional<std::string>)> track_goal_success;
  std::function<void(std::optional<std::string>, std::string)> track_goal_failure;
};
// The real functions.
StageTable default_stages();
// The table the pipeline uses (loop thread only); a goal takes a copy when it starts.
StageTable& stages();

}  // namespace detail

}  // namespace velkor::goal_pipeline
