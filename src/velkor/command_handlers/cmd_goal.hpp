#pragma once
// /goal: asks for the goal text and runs the goal pipeline as the application's current goal task.

#include <functional>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/scoped_seam.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::command_handlers::cmd_goal {

platform::runtime::Async<void> cmd_goal(env::App& app);

namespace detail {
using GoalEntry = std::function<platform::runtime::Async<void>(env::App&, std::string)>;
// The workflow /goal runs: goal_pipeline unless a test has put a stand-in here.
GoalEntry& goal_entry();
// Puts `entry` in place for its scope (tests).
using ScopedGoalEntry = platform::runtime::ScopedSeam<GoalEntry, &goal_entry>;
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_goal
