// One whole goal on the headless application: the real stages, the backend emulator's scripted
// model lanes and a real git repository in a temporary project, from the goal text to the commit.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/analytics_events.hpp"
#include "support/approved_commands.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/git_repo.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/steps_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
using velkor::testing::emulator;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Starts from the fixture's quiet options and replaces only the clean-up hook. The second test
// depends on this, as it inspects the checkpoint folders after the goal has ended.
velkor::velkor::Options goal_options() {
  auto options = velkor::testing::ShellFixture::quiet_options();
  // The goal's checkpoints stay where the test can see them.
  options.schedule_checkpoint_cleanup = [] {};
  return options;
}

// Firestore's document form, where a number sits under its type name: billing(100.0) puts 100 at
// fields.balance.doubleValue.
Json billing(double balance) {
  return {{"name", "x"}, {"fields", {{"balance", {{"doubleValue", balance}}}}}};
}

// Prepares a committed repository, a signed-in user with a balance and an already summarised
// project. A test then scripts the model's replies with lane(), calls run_goal() and looks at the
// files, the screen, the log and git. Lanes must be in place before run_goal(), since the pipeline
// asks the model while it runs.
class WholeGoal : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::testing::reset_emulator();
    velkor::testing::use_emulator();
    root_ = shell_.project->root();
    // Git is isolated before the repository is created, so that init and the base commit already
    // run under the isolated setup.
    velkor::testing::isolate_git(root_.parent_path());
    velkor::testing::init_repo(root_);
    TempProject::write(root_ / "hello.py", "print('Hello')\n");
    // Each script only echoes, so it exits with 0 and its check passes.
    for (const char* script : {"test.sh", "lint.sh", "build.sh"})
      TempProject::write(root_ / script, std::string("echo ") + script + " ok\n");
    // The base commit comes before .velkor is created, so the config and the databases stay out of
    // it. Later checks can then compare HEAD with a known start.
    velkor::testing::shell_in(root_, "git add -A && git commit -q -m base");
    fs::create_directories(root_ / ".velkor");
    const Json config = {
        {"testing", {{"enabled", true}, {"command", "sh test.sh"}}},
        {"linting", {{"enabled", true}, {"check", "sh lint.sh"}}},
        {"building", {{"enabled", true}, {"command", "sh build.sh"}}},
    };
    TempProject::write(root_ / ".velkor/config.json", config.dump(2));
    // The same config object is written to disk and approved, so the approved commands are exactly
    // those the project names.
    velkor::testing::approve_project_commands(std::getenv("HOME"), root_, config);
    // HOME is the project here: the user's own files are no change of the goal's.
    TempProject::write(root_ / ".git/info/exclude", ".config/\n");

    auto& app = *shell_.app;
    // The very long expiry keeps the token valid however far a test advances the screen.
    const auto user = emulator().add_user({{"email", "goal@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
    velkor::testing::set_user_id(app, user["uid"].get<std::string>());
    app.app_config["balance"] = Json{{"auto_charge", false}};
    velkor::testing::script_reply("documents.get", 200, billing(100.0), 0);
    shell_.screen->resize(120, 200);
    shell_.screen->start();

    // An initialised project: its summaries exist before the goal.
    model_.answer = velkor::summarise_codebase::testing::answer_all;
    app.codebase_structure = velkor::scan_codebase::scan_codebase(app);
    // The headless screen drives the loop.
    auto summaries = rt::spawn(velkor::summarise_codebase::summarise_codebase(app));
    // The wait has a limit, so the assertion after it tells finished summaries from a wait that
    // ran out. run_goal() follows the same pattern with a longer limit.
    shell_.screen->advance_until([&] { return summaries.done(); }, 60);
    ASSERT_TRUE(summaries.done());
    ASSERT_TRUE(fs::exists(root_ / ".velkor/codebase_summaries.db"));
  }

  // A lane pairs a condition on the request with the replies to give, one step for each model
  // turn.
  void lane(const Json& match, const Json& steps) {
    emulator().add_model_lane({{"match", match}, {"steps", steps}});
  }
  // The commit headline's answer.
  void headline_lane() {
    // The commit headline request is recognised by its prompt text, not by a reply format. The
    // answer has spaces in front and a newline behind, so the commit message check also covers how
    // these are handled.
    lane({{"kind", "text"}, {"prompt_contains", "Here is the goal to summarize:"}},
         {{{"text", "  Greet in French\n"}}});
  }
  // Runs `goal` to its end on the headless screen.
  void run_goal(const std::string& goal) {
    auto& app = *shell_.app;
    app.current_goal_task = rt::spawn(velkor::goal_pipeline::goal_pipeline(app, goal));
    shell_.screen->advance_until([&] { return app.current_goal_task->done(); }, 150);
    ASSERT_TRUE(app.current_goal_task->done());
  }
  std::string git(const std::string& args) const {
    return velkor::testing::shell_in(root_, "git " + args);
  }

  // `guard_` is built from `model_`, so it must be declared after it. Members are destroyed in
  // reverse, so the guard goes first, while the double still exists.
  velkor::testing::ShellFixture shell_{goal_options()};
  fs::path root_;
  velkor::summarise_codebase::testing::ModelDouble model_;
  velkor::summarise_codebase::detail::ScopedModelCaller guard_ = model_.install();
};

// Covers the straight path: proposal, edit, the three checks, commit and the success event.
TEST_F(WholeGoal, FromTheGoalTextToTheCommit) {
  // The explanation has two lines, so a multi-line text passes through to the screen.
  const Json deltas = Json::array({{{"filepath", "hello.py"},
                                    {"deleted", false},
                                    {"explanation", "Greets in French.\nKeeps the print call."}}});
  // The estimate of 2 hours is followed to the end of the test: it appears as "~2h 0m", as $200 at
  // $100 an hour, and as 2.0 in total_dev_time.
  lane({{"format", "Proposal"}},
       {{{"structured",
          {{"text", "# Plan\nPrint Bonjour."}, {"files", {"hello.py"}}, {"dev_time", 2}}}}});
  // Two turns: the model first calls the patch tool, which turns print('Hello') into
  // print('Bonjour'), and then returns the structured deltas that describe the edit.
  lane({{"format", "GoalDeltas"}},
       {{{"tool_calls",
          {{{"name", "patch_file"},
            {"arguments",
             {{"filepath", "hello.py"}, {"old_string", "Hello"}, {"new_string", "Bonjour"}}}}}}},
        {{"structured", {{"deltas", deltas}}}}});
  headline_lane();

  auto& app = *shell_.app;
  velkor::testing::LogCapture log(rt::logging::Level::INFO);
  // The directives let the goal run unattended: #full-auto skips the clarification and accepts the
  // proposal, and #commit asks for the commit. No lane is therefore needed for questions.
  run_goal("Greet in French #full-auto #commit #file(hello.py)");
  shell_.screen->settle();

  EXPECT_EQ(app.goal_status, "success") << log.text();
  EXPECT_EQ(TempProject::read(root_ / "hello.py"), "print('Bonjour')\n");
  const std::string screen = shell_.screen_text();
  // The order is part of the check: tests, linting and build must all report success before the
  // commit line appears.
  velkor::testing::expect_in_order(
      screen,
      {"Working on the following goal:", "Greet in French #full-auto #commit #file(hello.py)",
       "#full-auto directive detected. Skipping clarification step.",
       "Here's the proposed solution:", "Proposal auto-accepted in #full-auto mode.",
       "Explanation of code changes:", "hello.py", "Greets in French.", "Tests have passed!",
       "Linting checks have passed!", "Project build succeeded!",
       "Changes committed to branch 'main'.", "Task completed! Keep velkoring!",
       "PS: You saved ~2h 0m of developer time, saving you ~$200 [$100/h]"});

  const std::string message = git("log -1 --format=%B");
  EXPECT_EQ(message, velkor::testing::golden_text("goal/whole_goal_commit.txt", message));
  // Comparing the whole list also shows that neither .velkor nor anything else slipped into the
  // commit.
  EXPECT_EQ(git("show --name-only --format= HEAD"), "hello.py\n");
  EXPECT_EQ(app.total_dev_time, 2.0);

  // The success event arrives on its own time.
  std::vector<std::string> events;
  // Polls in steps of 0.01, at most 1000 times, so the wait ends after 10 in the units of
  // advance() even if no event comes.
  for (int i = 0; i < 1000; ++i) {
    events = velkor::testing::analytics_events();
    if (!events.empty()) break;
    shell_.screen->advance(0.01);
  }
  // The whole list is compared, so an extra event or another user's id would fail too.
  EXPECT_EQ(events, Strings{"vc_goal_success@" + *app.user_id});
}

// The first model edits hello.py, makes a file in a new folder and then fails; the fallback
// succeeds. Only the fallback's change is in the work tree and in the commit.
TEST_F(WholeGoal, AFailedAttemptLeavesOnlyTheFallbacksChange) {
  const auto call = [](const char* name, Json arguments) {
    return Json{{"name", name}, {"arguments", std::move(arguments)}};
  };
  lane({{"format", "Proposal"}},
       {{{"structured",
          {{"text", "# Plan\nPrint Bonjour."}, {"files", {"hello.py"}}, {"dev_time", 2}}}}});
  // One lane serves both attempts, as both ask for the same format, and its four steps are used in
  // order: the first model's edits, its 503, the fallback's edit, the fallback's deltas. The
  // fallback looks for "Hello", which is in the file only if the first attempt's "Hola" has been
  // undone by then.
  lane({{"format", "GoalDeltas"}},
       {{{"tool_calls",
          {call("patch_file",
                {{"filepath", "hello.py"}, {"old_string", "Hello"}, {"new_string", "Hola"}}),
           call("save_file", {{"filepath", "extra/deep/made.py"}, {"contents", "MADE\n"}})}}},
        {{"status", 503}, {"error", "The model is overloaded"}},
        {{"tool_calls",
          {call("patch_file",
                {{"filepath", "hello.py"}, {"old_string", "Hello"}, {"new_string", "Bonjour"}})}}},
        {{"structured",
          {{"deltas", Json::array({{{"filepath", "hello.py"},
                                    {"deleted", false},
                                    {"explanation", "Greets in French."}}})}}}}});
  headline_lane();

  auto& app = *shell_.app;
  velkor::testing::LogCapture log(rt::logging::Level::INFO);
  run_goal("Greet in French #full-auto #commit #file(hello.py)");

  EXPECT_EQ(app.goal_status, "success") << log.text();
  EXPECT_NE(log.text().find("[INFO] Removed 'extra/deep/made.py', which the attempt created."),
            std::string::npos)
      << log.text();
  EXPECT_EQ(TempProject::read(root_ / "hello.py"), "print('Bonjour')\n");
  // Checks the top folder, so the directories made for the file must be gone as well, not just
  // made.py.
  EXPECT_FALSE(fs::exists(root_ / "extra"));
  // Untracked files would be listed here too. .velkor is left out because its config and
  // checkpoints are untracked by design of the set-up.
  EXPECT_EQ(git("status --porcelain -- . ':!.velkor'"), "");
  // The M marks a change to an existing file; a leftover made.py in the commit would add a line of
  // its own.
  EXPECT_EQ(git("show --name-status --format= HEAD"), "M\thello.py\n");
  EXPECT_EQ(git("show HEAD:hello.py"), "print('Bonjour')\n");
  // The goal has ended: each of its checkpoints says so, for the next start's clean-up; no
  // attempt's layer is left.
  std::size_t checkpoints = 0;
  for (const auto& e : fs::directory_iterator(root_ / ".velkor/checkpoints")) {
    const std::string name = e.path().filename().string();
    // Entries whose names start with a dot are not counted as checkpoints.
    if (name.starts_with(".")) continue;
    EXPECT_EQ(name.find(".attempt-"), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(e.path() / ".velkor/ended")) << name;
    ++checkpoints;
  }
  EXPECT_GE(checkpoints, 2u);  // the code and the checks
}

}  // namespace
