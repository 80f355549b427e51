#pragma once
// The goal pipeline's stage drivers: file selection, clarification and restatement, the proposal
// and the code.

#include <string>

#include "platform/runtime/async.hpp"
#include "velkor/env.hpp"

namespace velkor::goal_pipeline {

// Picks the working set unless the user named files; one retry on an empty selection.
platform::runtime::Async<void> run_pick_files(env::App& app);
// Rounds of clarifying questions (env::MAX_CLARIFICATION_ROUNDS), each followed by a restatement.
platform::runtime::Async<void> run_question_goal(env::App& app);
// Restates the goal from the clarifications so far; a changed goal is shown and saved.
platform::runtime::Async<void> run_restate_goal(env::App& app);
// Proposes a solution and loops on the user's feedback until it is accepted (at once when
// `auto_accept`).
platform::runtime::Async<void> run_plan_solution(env::App& app, bool auto_accept = false);
// Writes the code under a fresh checkpoint and stores the reported deltas.
platform::runtime::Async<void> run_implement_goal(env::App& app);

namespace detail {
// The whole clarification driver, with the round limit as a parameter (0 or less: no round).
platform::runtime::Async<void> run_question_rounds(env::App& app, int max_rounds);
// Makes a new, empty checkpoint in a worker thread and waits for it, even when cancelled (then
// Cancelled follows). An ordinary error is logged with its trace as `log_prefix` followed by its
// text, and the stage goes on.
platform::runtime::Async<void> create_stage_checkpoint(std::string log_prefix);
}  // namespace detail

}  // namespace velkor::goal_pipeline
