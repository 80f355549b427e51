#pragma once
// One goal from its text to the commit: the gates, the preparation, the stages in their fixed
// order, and the outcome in app.goal_status.

#include <string>

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::goal_pipeline {

template <typename T = void>
using Async = platform::runtime::Async<T>;

// Runs one goal. A failed goal ends normally with goal_status "failure"; a cancelled one sets
// "cancelled", cleans up and passes the cancellation on. `user_input` is taken by value so the
// coroutine owns it.
Async<void> goal_pipeline(env::App& app, std::string user_input);

// ---- the stages, in the order the pipeline calls them ----
// Initialises a new project, shows the goal, refreshes the codebase index and publishes the new
// goal record.
Async<void> prep_system(env::App& app, std::string user_input);
Async<void> run_pick_files(env::App& app);
Async<void> run_question_goal(env::App& app);
Async<void> run_plan_solution(env::App& app, bool auto_accept = false);
Async<void> run_implement_goal(env::App& app);
// The explanations of the code-writing reply's changes.
void print_explanations(env::App& app);
// The verification stages: each decides from the configuration and the directives whether it
// runs, makes a fresh checkpoint, and contains its worker's errors.
Async<void> run_repair_tests(env::App& app);
Async<void> run_lint_check(env::App& app);
Async<void> run_build_check(env::App& app);
// Stages the reported changes and commits them with a generated headline when asked to.
Async<void> run_auto_commit(env::App& app);

namespace detail {

// Makes a new, empty checkpoint in a worker thread and waits for it (also when cancelled, so the
// record it writes is the one the stage started for). An ordinary error is logged with its trace
// as `log_prefix` + its text and the stage goes on; Cancelled passes.
Async<void> create_stage_checkpoint(std::string log_prefix);

}  // namespace detail

}  // namespace velkor::goal_pipeline
