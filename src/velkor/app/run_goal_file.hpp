#pragma once
// The goal-file mode: the goal in the file named on the command line runs through the goal
// pipeline once the automatic login has finished, as if typed after /goal; with "exit" the
// program then ends with the status its outcome gives, the outcome line on standard error.

#include <functional>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/scoped_seam.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::run_goal_file {

// Started by the start-up as a background task when cli_options holds a non-empty "goal". Ends the
// program (request_exit) for an unreadable file, a missing login and, with "exit", an outcome
// (status 1 and "CLI goal finished with failing checks: <checks>." for a goal whose checks still
// fail, "CLI goal finished, but its changes were not committed." for one whose asked-for commit
// failed); otherwise it returns and the program stays interactive. The input box is locked from
// the login wait until the goal ends. With "exit" the user's quit meanwhile ends the program with
// status 130 and "CLI goal cancelled by user.". A cancellation of this task (the program
// quitting) or of the login task passes with nothing written.
platform::runtime::Async<void> run_goal_file(env::App& app);

namespace detail {
using Pipeline = std::function<platform::runtime::Async<void>(env::App&, std::string)>;
// The workflow the run starts: goal_pipeline unless a test has put a stand-in here.
Pipeline& pipeline();
// Puts `pipeline` in place for its scope (tests).
using ScopedPipeline = platform::runtime::ScopedSeam<Pipeline, &pipeline>;
}  // namespace detail

}  // namespace velkor::run_goal_file
