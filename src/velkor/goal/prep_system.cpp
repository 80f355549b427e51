// Goal preparation: initialise a new project (once the commands it ships are approved), show the
// goal, refresh the codebase index, approve the commands the goal will run and publish the new
// goal record.

#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/codebase/prepare_codebase.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/compose_issue.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::goal_pipeline {

namespace logging = platform::runtime::logging;

namespace detail {

PrepTable default_prep_callees() {
  PrepTable t;
  t.is_initialised = [] { return utils::isInitialised(); };
  t.load_project_config = [] { return utils::load_project_config(); };
  t.prepare_codebase = [](env::App& app) { return prepare_codebase::prepare_codebase(app); };
  t.scan_codebase = [](env::App& app) { return scan_codebase::scan_codebase(app); };
  t.summarise_codebase = [](env::App& app) { return summarise_codebase::summarise_codebase(app); };
  t.compose_issue = [](env::App& app, std::string_view text) {
    return compose_issue::compose_issue(app, text);
  };
  t.approve_stage_commands = approve_stage_commands;
  return t;
}

PrepTable& prep_callees() {
  static PrepTable table = default_prep_callees();
  return table;
}

}  // namespace detail

Async<void> prep_system(env::App& app, std::string user_input) {
  const detail::PrepTable c = detail::prep_callees();
  // Without #full-auto the proposal waits for a person's yes: when nobody can give it, the goal
  // fails here, before it pays for anything or changes a file.
  if (!compose_issue::full_auto(user_input)) app.expect_an_answer();
  // The stages the user switched off for this goal before its initialisation.
  std::vector<std::pair<std::string, std::string>> declined;
  if (!c.is_initialised()) {
    // The initialisation pays for summaries and writes files, so the commands of the
    // configuration the project ships are approved first, for the stages the goal's directives
    // leave on (its named files need the tree, the stages do not). Without a configuration file
    // the loader gives the default one, which sets no command; the file the initialisation
    // writes has its commands approved as it is written.
    app.project_config = c.load_project_config();
    env::GoalRecord directives;
    compose_issue::read_check_directives(directives, user_input);
    co_await c.approve_stage_commands(app, directives);
    declined = std::move(directives.declined_checks);
    app.print("\nvelkor has not been initialised for this codebase.");
    app.print(
        "Initialisation will now begin which might take some time, please be patient, this only "
        "needs to be done once.");
    co_await c.prepare_codebase(app);
  }
  app.print("\nWorking on the following goal:\n");
  app.print(user_input, "blue");
  app.disable_input("Updating codebase index");

  // The scan touches no goal state, so a cancelled wait may leave it running.
  auto scan = c.scan_codebase;
  app.codebase_structure =
      co_await platform::runtime::to_thread([scan, &app] { return scan(app); });
  // The record is built from the fresh tree, but published only once the index is current.
  std::shared_ptr<env::GoalRecord> record = c.compose_issue(app, user_input);
  record->user_lists = env::UserLists{record->files, record->focus, record->ignore};
  // The scan has reloaded the configuration: the commands the goal will run are approved before
  // anything is paid for or changed, so nobody finds the goal waiting at its end. What was
  // answered before the initialisation holds; only a command changed meanwhile is asked about.
  record->declined_checks = std::move(declined);
  co_await c.approve_stage_commands(app, *record);
  app.disable_input("Updating codebase index");

  const auto outcome = co_await c.summarise_codebase(app);
  app.codebase_summaries = outcome.summaries;
  if (summarise_codebase::print_shortfall(app, outcome))
    logging::warning("{}", outcome.shortfall());
  else if (outcome.summarised > 0)
    // The files summarised of those that needed it, as the shortfall's line has them; with no
    // failure the two are equal.
    logging::info("Summarised {} of {} files.", outcome.summarised,
                  outcome.summarised + outcome.failed);

  const nlohmann::ordered_json lists = *record->user_lists;
  app.set_issue(std::move(record));
  logging::debug("Initialized user_lists: {}", platform::text::py_str(lists));
}

}  // namespace velkor::goal_pipeline
