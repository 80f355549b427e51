#pragma once
// Runs the goal of the goal file named on the command line.

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::run_goal_file {

// Placeholder until the goal workflows land: without a goal it returns at once; with one it says
// that this build cannot run it and, with "exit", ends the program with status 1.
platform::runtime::Async<void> run_goal_file(env::App& app);

}  // namespace velkor::run_goal_file
