// The test, lint and build stage drivers: when each runs, its checkpoint, and the errors it
// contains. Real checkpoints in a temporary project; the workers are recording stubs.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/approved_commands.hpp"
#include "support/cancel.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/checks/build_lint_test_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace gp = velkor::goal_pipeline;
namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::testing::count_of;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// Drives the real stage code with a fake app and a temporary project. Tests set the fields at the
// end, which the stubbed workers read when they run, and then look at the prints, the log and the
// goal record.
class CheckStages : public ::testing::Test {
 protected:
  // The scope takes the app, so app_ has to be declared before it. The body installs a first
  // record, so a test can start without making one.
  CheckStages() : scope_(app_) { fresh_record(); }
  // Removes a checkpoint clock that a test may have set, so it cannot reach the next one.
  ~CheckStages() override { velkor::checkpoints::detail::set_clock({}); }

  // Replaces the record in the fixture and in the app together; if they differed, checks on
  // record_ would look at a record the stage never used.
  std::shared_ptr<env::GoalRecord> fresh_record() {
    record_ = std::make_shared<env::GoalRecord>();
    app_.set_issue(record_);
    return record_;
  }
  // A stage of `make` whose worker records that it ran (and raises `worker_error` when set),
  // changes the files of `changes` through the record and answers `result`.
  gp::detail::CheckStage stubbed(gp::detail::CheckStage stage, const std::string& name) {
    // Replaces just the worker and keeps the rest of the stage as its maker built it. The name is
    // captured by value because the worker runs after this function has returned. The run and the
    // changed files are recorded before the error is raised, so a failing worker leaves them
    // behind too.
    stage.worker = [this, name](env::App& app) -> rt::Async<env::CheckResult> {
      ran.push_back(name);
      for (const auto& path : changes) app.issue()->add_modified_file(path);
      if (!worker_error.empty()) throw rt::RuntimeError(worker_error);
      co_return result;
    };
    return stage;
  }
  // Runs the stage with the configuration's commands approved, as the user who wrote them would
  // have; the consent itself is tested on its own.
  void run(const gp::detail::CheckStage& stage) {
    // Without a configuration there are no commands to approve.
    if (app_.project_config)
      velkor::testing::approve_project_commands(project_.root(), project_.root(),
                                                *app_.project_config);
    rt::run_until_complete(gp::detail::run_check_stage(app_, stage));
  }
  Strings printed() const {
    Strings out;
    // Joins style and text, as in "yellow:" followed by the message, so one comparison covers
    // both.
    for (const auto& p : app_.prints) out.push_back(p.style + ":" + p.text);
    return out;
  }
  // Needs both an id in the current record and its folder on disk, so an id without a stored
  // checkpoint does not count.
  bool checkpoint_exists() const {
    const auto id = record_->checkpoint_id();
    return id && fs::is_directory(project_.root() / ".velkor" / "checkpoints" / *id);
  }

  TempProject project_;
  FakeApp app_;
  ScopedApp scope_;
  std::shared_ptr<env::GoalRecord> record_;
  Strings ran;
  std::string worker_error;
  Strings changes;
  env::CheckResult result = env::CheckResult::passed();
};

// A stage's maker and the name its stubbed worker records.
struct StageMaker {
  gp::detail::CheckStage (*make)();
  std::string name;
};

// The texts of one gated stage, as the user sees them.
struct GatedTexts {
  // One text for each way the stage can be skipped, plus the busy message shown when it runs. The
  // member pointers at the end select the record flags that force or refuse the stage, so a single
  // loop can serve both stages.
  std::string name, section, refused, forced_without_command, not_enabled, no_command, status;
  gp::detail::CheckStage (*make)();
  bool env::GoalRecord::* forcing;
  bool env::GoalRecord::* refusing;
};

// The lint stage is left out because its driver has no such gate; it has a test of its own.
const std::vector<GatedTexts>& gated_stages() {
  static const std::vector<GatedTexts> stages = {
      {"test", "testing", "\n#no-test directive detected; skipping testing.",
       "\n#test directive detected but no testing command set (set with /testing); skipping "
       "testing.",
       "\nTesting not enabled (enable with /testing).",
       "\nTesting command not set (set with /testing); skipping testing.", "Running tests",
       &gp::detail::test_stage, &env::GoalRecord::test, &env::GoalRecord::no_test},
      {"build", "building", "\n#no-build directive detected; skipping build.",
       "\n#build directive detected but no build command set (set with /building); skipping "
       "build.",
       "\nBuilding not enabled (enable with /building).",
       "\nBuild command not set (set with /building); skipping build.", "Building project",
       &gp::detail::build_stage, &env::GoalRecord::build, &env::GoalRecord::no_build},
  };
  return stages;
}

// One configuration: either the error it raises, or what it says about the stage.
struct ConfigCase {
  std::string name;
  // A function instead of a stored value, because the section name differs between the stages. An
  // empty optional means no configuration at all, while a JSON null is a configuration that holds
  // nothing.
  std::optional<Json> (*make)(const std::string& section);
  std::string error;  // "" when the configuration is read without error
  bool enabled = false;
  bool has_command = false;
};

// Wraps the value under the section name, for example {"testing": {"enabled": true}}.
std::optional<Json> section_with(const std::string& section, Json value) {
  return Json{{section, std::move(value)}};
}

// Empty values count as absent while wrong ones raise: an empty list is accepted but [1] is an
// error, and a command of 0 counts as none but 5 is an error. The two bools after the error text
// say what the stage should conclude from the configuration.
const std::vector<ConfigCase>& config_cases() {
  static const std::vector<ConfigCase> cases = {
      {"missing", [](const std::string&) -> std::optional<Json> { return std::nullopt; }, ""},
      {"null", [](const std::string&) -> std::optional<Json> { return Json(nullptr); }, ""},
      {"empty map", [](const std::string&) -> std::optional<Json> { return Json::object(); }, ""},
      {"empty list", [](const std::string&) -> std::optional<Json> { return Json::array(); }, ""},
      {"a list", [](const std::string&) -> std::optional<Json> { return Json::array({1}); },
       "Project configuration is not an object"},
      {"text section", [](const std::string& s) { return section_with(s, "sh run.sh"); },
       "Project configuration key '<S>' is not an object"},
      {"no section",
       [](const std::string&) -> std::optional<Json> { return Json{{"linting", true}}; }, ""},
      {"blank command",
       [](const std::string& s) {
         // A command of nothing but white space counts as no command, although the key is present.
         return section_with(s, {{"enabled", true}, {"command", " \t\n"}});
       },
       "", true, false},
      {"absent command", [](const std::string& s) { return section_with(s, {{"enabled", true}}); },
       "", true, false},
      {"numeric command",
       [](const std::string& s) { return section_with(s, {{"enabled", true}, {"command", 5}}); },
       "Project configuration key '<S>.command' is not text"},
      {"zero command",
       [](const std::string& s) { return section_with(s, {{"enabled", true}, {"command", 0}}); },
       "", true, false},
      {"enabled yes",
       [](const std::string& s) {
         // Any non-empty text enables the stage, and spaces around a command do not make it blank.
         return section_with(s, {{"enabled", "yes"}, {"command", "  sh ok.sh "}});
       },
       "", true, true},
      {"enabled 0",
       [](const std::string& s) {
         // Not enabled, yet it has a command: without flags the stage is skipped, but with the
         // forcing flag it runs.
         return section_with(s, {{"enabled", 0}, {"command", "sh ok.sh"}});
       },
       "", false, true},
      {"enabled absent",
       [](const std::string& s) { return section_with(s, {{"command", "sh ok.sh"}}); }, "", false,
       true},
  };
  return cases;
}

// Puts the section name in place of the <S> marker; a text without the marker comes back
// unchanged.
std::string with_section(std::string text, const std::string& section) {
  const auto at = text.find("<S>");
  if (at != std::string::npos) text.replace(at, 3, section);
  return text;
}

// Tries 2 stages with 14 configurations and 4 flag combinations, 112 in all, and compares each
// with a decision worked out in the test itself.
TEST_F(CheckStages, GatedStagesOverConfigurationAndFlags) {
  for (const GatedTexts& g : gated_stages()) {
    for (const ConfigCase& c : config_cases()) {
      for (int flags = 0; flags < 4; ++flags) {
        // The two low bits of the counter are the flags: 0 sets neither, 1 forces, 2 refuses and 3
        // does both.
        const bool forcing = flags & 1, refusing = flags & 2;
        SCOPED_TRACE(g.name + " / " + c.name + " / forcing=" + std::to_string(forcing) +
                     " refusing=" + std::to_string(refusing));
        // The app is shared by the whole loop, so what the previous combination left must be
        // cleared. The new record likewise drops the old flags and checkpoint id.
        app_.prints.clear();
        app_.busy_messages.clear();
        ran.clear();
        auto record = fresh_record();
        (*record).*g.forcing = forcing;
        (*record).*g.refusing = refusing;
        app_.project_config = c.make(g.section);
        const auto stage = stubbed(g.make(), g.name);

        if (!c.error.empty()) {
          // Read before any flag is tested: a broken configuration raises even when refused.
          try {
            run(stage);
            ADD_FAILURE() << "no error";
          } catch (const rt::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), with_section(c.error, g.section));
          }
          // A configuration error leaves no trace: nothing printed, no worker run and no
          // checkpoint made.
          EXPECT_TRUE(printed().empty());
          EXPECT_TRUE(ran.empty());
          EXPECT_FALSE(record->checkpoint_id().has_value());
          continue;
        }
        // Restates the expected order of decisions. Refusing beats forcing, so flags of 3 always
        // skip. Forcing ignores the enabled setting but still needs a command. Without flags, a
        // disabled stage is reported before a missing command, so a section with neither gets the
        // not-enabled text.
        std::optional<std::string> skipped;
        if (refusing) {
          skipped = g.refused;
        } else if (forcing) {
          if (!c.has_command) skipped = g.forced_without_command;
        } else if (!c.enabled) {
          skipped = g.not_enabled;
        } else if (!c.has_command) {
          skipped = g.no_command;
        }
        run(stage);
        if (skipped) {
          // The skipped stage must print exactly one line, and it makes no checkpoint because
          // nothing is about to change the project.
          EXPECT_EQ(printed(), Strings{"yellow:" + *skipped});
          EXPECT_TRUE(app_.busy_messages.empty());
          EXPECT_TRUE(ran.empty());
          EXPECT_FALSE(record->checkpoint_id().has_value());
        } else {
          EXPECT_TRUE(printed().empty());
          EXPECT_EQ(app_.busy_messages, Strings{g.status});
          EXPECT_EQ(ran, Strings{g.name});
          EXPECT_TRUE(checkpoint_exists());
        }
      }
    }
  }
}

TEST_F(CheckStages, TheLintStageAlwaysRuns) {
  // Linting disabled, and a configuration the gated stages would refuse: the lint driver reads
  // nothing and leaves the decision to its worker.
  for (const std::optional<Json>& config :
       {std::optional<Json>{}, std::optional<Json>{Json{{"linting", {{"enabled", false}}}}},
        std::optional<Json>{Json::array({1})}}) {
    app_.busy_messages.clear();
    ran.clear();
    // A new record each time, so a checkpoint from the previous configuration cannot satisfy the
    // check below.
    fresh_record();
    app_.project_config = config;
    run(stubbed(gp::detail::lint_stage(), "lint"));
    EXPECT_TRUE(printed().empty());
    EXPECT_EQ(app_.busy_messages, Strings{"Linting code"});
    EXPECT_EQ(ran, Strings{"lint"});
    EXPECT_TRUE(checkpoint_exists());
  }
}

// Before the goal's first model call each stage that will run has its unapproved commands asked
// about, in stage order; a no switches that stage off for the goal: its turn prints the line and
// asks nothing. A directive that refuses a stage spares its question.
TEST_F(CheckStages, CommandsAreAskedAboutBeforehandAndANoSkipsTheStage) {
  // The lint section names its command under "check", while the other two use "command".
  app_.project_config = Json{{"testing", {{"enabled", true}, {"command", "sh t.sh"}}},
                             {"linting", {{"enabled", true}, {"check", "sh l.sh"}}},
                             {"building", {{"enabled", true}, {"command", "sh b.sh"}}}};
  const std::string skipped =
      "\nThe test command was not approved; skipping testing for this goal.";
  // Which commands each print names, in order.
  const auto asked = [this] {
    // Looks for the known commands in the printed text instead of comparing whole questions, so
    // their wording can change without breaking this test.
    Strings out;
    for (const auto& p : app_.prints)
      for (const char* command : {"sh t.sh", "sh l.sh", "sh b.sh"})
        if (p.text.find(command) != std::string::npos) out.push_back(command);
    return out;
  };
  // Set before the questions are asked, which is why "sh b.sh" must not appear among them.
  record_->no_build = true;
  // Answers are used in order: the test command is declined and the lint command approved.
  app_.choices = {"n", "y"};
  rt::run_until_complete(gp::detail::approve_stage_commands(app_, *record_));
  EXPECT_EQ(asked(), (Strings{"sh t.sh", "sh l.sh"}));
  // The entry pairs the check's name with the line that is printed later, when the declined
  // stage's turn comes.
  EXPECT_EQ(record_->declined_checks,
            (std::vector<std::pair<std::string, std::string>>{{"tests", skipped}}));
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(record_->checkpoint_id().has_value());

  // Drops the questions, so the printed lines compared below come from the stages alone.
  app_.prints.clear();
  // Calls run_check_stage directly, because the fixture's run would approve every configured
  // command and hide the refusal.
  for (const StageMaker& row :
       {StageMaker{&gp::detail::test_stage, "test"}, StageMaker{&gp::detail::lint_stage, "lint"},
        StageMaker{&gp::detail::build_stage, "build"}})
    rt::run_until_complete(gp::detail::run_check_stage(app_, stubbed(row.make(), row.name)));
  EXPECT_EQ(ran, Strings{"lint"});
  EXPECT_EQ(printed(), (Strings{"yellow:" + skipped,
                                "yellow:\n#no-build directive detected; skipping build."}));
  EXPECT_TRUE(app_.choices.empty());
  // Still the two questions from before, so none of the stages asked again.
  EXPECT_EQ(app_.choice_keys.size(), 2u);
}

// Pairs each stage with the log prefixes for an error from its worker and for a failed checkpoint;
// the error's own text follows the prefix.
struct ErrorRow {
  gp::detail::CheckStage (*make)();
  std::string name, worker_log, checkpoint_log;
};

// Listed in stage order, which the expected order of runs relies on.
const std::vector<ErrorRow> ERROR_ROWS = {
    {&gp::detail::test_stage, "test",
     "Test fixer encountered an error: ", "Error creating a checkpoint before running tests: "},
    {&gp::detail::lint_stage, "lint",
     "Linter encountered an error: ", "Error creating a checkpoint before running linting: "},
    {&gp::detail::build_stage, "build",
     "Build encountered an error: ", "Error creating a checkpoint before building: "},
};

TEST_F(CheckStages, AWorkerErrorIsLoggedOnceAndTheNextStageRuns) {
  app_.project_config = Json{{"testing", {{"enabled", true}, {"command", "sh t.sh"}}},
                             {"building", {{"enabled", true}, {"command", "sh b.sh"}}}};
  worker_error = "worker down";
  LogCapture log(rt::logging::Level::ERROR);
  // An exception that escaped a stage would end the test here, so reaching the checks already
  // shows that each error was contained.
  for (const ErrorRow& row : ERROR_ROWS) run(stubbed(row.make(), row.name));
  EXPECT_EQ(ran, (Strings{"test", "lint", "build"}));
  for (const ErrorRow& row : ERROR_ROWS)
    EXPECT_EQ(count_of(log.text(), "[ERROR] " + row.worker_log + "worker down"), 1u) << log.text();
  // Together with the three single matches above, a total of three rules out further error lines.
  EXPECT_EQ(count_of(log.text(), "[ERROR] "), 3u) << log.text();
  EXPECT_TRUE(printed().empty());
  // A repair that raised leaves its check failing, with the error as its last result.
  EXPECT_EQ(record_->failed_checks,
            (std::vector<env::FailedCheck>{
                {"tests", "worker down"}, {"lint", "worker down"}, {"build", "worker down"}}));
}

// What each stage leaves in the record: the check that does not pass, and the files its tools
// changed first (a file the code step changed before stays the code step's).
TEST_F(CheckStages, OutcomesAndChangedFilesGoIntoTheRecord) {
  app_.project_config = Json{{"testing", {{"enabled", true}, {"command", "sh t.sh"}}},
                             {"building", {{"enabled", true}, {"command", "sh b.sh"}}}};
  // Plays the part of the code step: the file is already in the record before any check reports
  // it.
  record_->add_modified_file("calc.sh");
  struct Row {
    gp::detail::CheckStage (*make)();
    env::CheckResult result;
    Strings changes;
  };
  // The test stage fails and names calc.sh again, lint answers with a default result and changes
  // nothing, and the build passes but touches a file that the test stage had already changed.
  const std::vector<Row> rows = {
      {&gp::detail::test_stage, env::CheckResult::failed("t::a"), {"test_calc.py", "calc.sh"}},
      {&gp::detail::lint_stage, env::CheckResult{}, {}},
      {&gp::detail::build_stage, env::CheckResult::passed(), {"main.c", "test_calc.py"}},
  };
  for (const Row& row : rows) {
    // The stub reads these fields when it runs, so they must be set before the stage starts.
    result = row.result;
    changes = row.changes;
    run(stubbed(row.make(), "stage"));
  }
  // Only the explicit failure is listed; neither the default result nor the passed one leaves an
  // entry.
  EXPECT_EQ(record_->failed_checks, (std::vector<env::FailedCheck>{{"tests", "t::a"}}));
  // The first check to change a file keeps it: test_calc.py stays with the tests although the
  // build touched it too, and calc.sh is missing because it was modified earlier.
  EXPECT_EQ(record_->check_changes, (std::vector<std::pair<std::string, std::string>>{
                                        {"test_calc.py", "tests"}, {"main.c", "build"}}));
  // A skipped stage leaves nothing.
  fresh_record();
  // An empty configuration does not enable testing, so the failing result prepared below must
  // never be reported.
  app_.project_config = Json::object();
  result = env::CheckResult::failed("never");
  run(stubbed(gp::detail::test_stage(), "test"));
  EXPECT_TRUE(record_->failed_checks.empty());
}

// A checkpoint is a precaution here: failing to make one is logged, but it must not stop the
// check.
TEST_F(CheckStages, AFailedCheckpointIsLoggedAndTheWorkerStillRuns) {
  app_.project_config = Json{{"testing", {{"enabled", true}, {"command", "sh t.sh"}}},
                             {"building", {{"enabled", true}, {"command", "sh b.sh"}}}};
  // A regular file where the checkpoints folder must be.
  fs::create_directories(project_.root() / ".velkor");
  // With a file of that name in the way, the folder cannot be created, so the checkpoint fails for
  // real without a stub.
  TempProject::write(project_.root() / ".velkor" / "checkpoints", "not a folder");
  for (const ErrorRow& row : ERROR_ROWS) {
    SCOPED_TRACE(row.name);
    ran.clear();
    // A new capture for each stage, so the counts below belong to that stage alone.
    LogCapture log(rt::logging::Level::ERROR);
    run(stubbed(row.make(), row.name));
    EXPECT_EQ(ran, Strings{row.name});
    // Exactly one error line, and the next check shows that it is about the checkpoint and not the
    // worker.
    EXPECT_EQ(count_of(log.text(), "[ERROR] "), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), "[ERROR] " + row.checkpoint_log), 1u) << log.text();
    EXPECT_FALSE(record_->checkpoint_id().has_value());
  }
}

// Cancelling a task is not a worker error, so it has to pass through the stage's error handling
// and end the task as cancelled.
TEST_F(CheckStages, CancellationPassesTheWorkerUnlogged) {
  // Nothing ever completes this future, so the worker can end only by being cancelled.
  rt::Future<int> never;
  auto stage = gp::detail::lint_stage();
  bool started = false;
  stage.worker = [&](env::App&) -> rt::Async<env::CheckResult> {
    started = true;
    co_await never.wait();
    co_return env::CheckResult{};
  };
  LogCapture log(rt::logging::Level::ERROR);
  const bool cancelled = rt::run_until_complete([&]() -> rt::Async<bool> {
    auto task = rt::spawn(gp::detail::run_check_stage(app_, stage));
    // Waits until the worker is running, so the cancel hits the worker and not the checkpoint
    // before it. The bound of 10000 rounds of a millisecond makes a stage that never starts fail
    // the test instead of hanging it.
    for (int i = 0; i < 10000 && !started; ++i) co_await rt::sleep(0.001);
    task.cancel();
    co_return co_await velkor::testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(started);
  EXPECT_TRUE(cancelled);
  // An empty log shows that the cancellation was not reported as a failure.
  EXPECT_EQ(log.text(), "");
}

// A clock that blocks the checkpoint job inside its worker until the test releases it.
class HeldClock {
 public:
  HeldClock() {
    // The checkpoint job asks this clock for the time and waits in it on its own thread, so the
    // event loop can go on running the test.
    velkor::checkpoints::detail::set_clock([this] {
      std::unique_lock lock(mutex_);
      entered_ = true;
      // The condition is checked before waiting and after each wakeup, so an early release or a
      // spurious wakeup does no harm.
      released_cv_.wait(lock, [this] { return released_; });
      return std::chrono::system_clock::now();
    });
  }
  ~HeldClock() {
    // Released before the clock is removed, so a test that ends early does not leave the job
    // blocked on members about to be destroyed.
    release();
    velkor::checkpoints::detail::set_clock({});
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void release() {
    {
      // Set under the lock, so a job between its check and its wait cannot miss the wakeup. The
      // notification follows outside the lock, where the woken job can take it at once.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(CheckStages, ACancelledCheckpointWaitEndsAfterTheJobInTheRecordItStartedFor) {
  // Keeps the first record alive and reachable after fresh_record has replaced it in the fixture
  // and the app.
  const auto started_for = record_;
  HeldClock clock;
  // Starts as true, so the expectation below fails unless the coroutine really stored a false.
  bool done_while_held = true;
  std::optional<std::string> id_at_cancel;
  const bool cancelled = rt::run_until_complete([&]() -> rt::Async<bool> {
    auto task =
        rt::spawn(gp::detail::create_stage_checkpoint(app_, "Error creating a checkpoint: "));
    // The job must already be inside the clock when the cancel comes; otherwise the test would
    // cancel a task that has nothing to wait for.
    for (int i = 0; i < 10000 && !clock.entered(); ++i) co_await rt::sleep(0.001);
    EXPECT_TRUE(clock.entered());
    task.cancel();
    // The next goal replaces the record while the job is still held.
    fresh_record();
    // Gives the cancelled task about 50 milliseconds in which it could wrongly end while the job
    // is still held.
    for (int i = 0; i < 5; ++i) co_await rt::sleep(0.01);
    done_while_held = task.done();
    // Read before the release: the held job cannot have stored its id yet.
    id_at_cancel = started_for->checkpoint_id();
    clock.release();
    const bool ended = co_await velkor::testing::ends_cancelled(task);
    // Cancelled arrived only once the job had ended: its id is in place by now.
    EXPECT_TRUE(started_for->checkpoint_id().has_value());
    co_return ended;
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(done_while_held);
  EXPECT_FALSE(id_at_cancel.has_value());
  // Stops the test here if there is no id, because the next check dereferences it.
  ASSERT_TRUE(started_for->checkpoint_id().has_value());
  EXPECT_TRUE(fs::is_directory(project_.root() / ".velkor" / "checkpoints" /
                               *started_for->checkpoint_id()));
  // The id went to the record in use when the checkpoint began; the goal that replaced it must not
  // inherit a checkpoint made for another.
  EXPECT_FALSE(record_->checkpoint_id().has_value());
}

}  // namespace
