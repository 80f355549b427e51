/*
 * With a "goal" option set, the code here prints a red notice and runs nothing; a truthy "exit"
 * option then requests exit status 1.
 */
#include "velkor/run_goal_file.hpp"

#include "platform/misc/misc.hpp"

namespace velkor::run_goal_file {

platform::runtime::Async<void> run_goal_file(env::App& app) {
  if (!app.cli_options.contains("goal")) co_return;
  app.print("\nRunning a goal from a file is not available in this build yet.", "red");
  if (app.cli_options.contains("exit") && platform::misc::truthy(app.cli_options["exit"]))
    app.request_exit(1);
}

}  // namespace velkor::run_goal_file
