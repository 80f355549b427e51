// /goal and /init on the real application and loop, with stand-ins for their workflows: the
// prompt, the handles, a second run while the first still cleans up, Ctrl+R, and the errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/command_handlers/cmd_chat.hpp"
#include "velkor/command_handlers/cmd_goal.hpp"
#include "velkor/command_handlers/cmd_init.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/project_files.hpp"

namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
namespace cmd_goal = velkor::command_handlers::cmd_goal;
namespace cmd_init = velkor::command_handlers::cmd_init;
namespace cmd_chat = velkor::command_handlers::cmd_chat;
using velkor::enums::InputMode;
using velkor::testing::LogCapture;
using velkor::testing::ShellFixture;

namespace {

// Each test starts a command as a background task and moves the loop forward through the fixture's
// screen. Scoped entries replace the real workflows, mostly by `workflow`, which sleeps, cleans up
// slowly when cancelled and writes to `journal`. The goal and init tests then look at screen, log,
// journal and the handle the app keeps (`current_goal_task`, `current_init_task`). That handle is
// the central rule: it is set while a workflow runs, lets Ctrl+R reach it, is empty afterwards,
// and an older run must not clear the handle of a newer one.
const std::string PROMPT =
    "Please enter your goal (Up-Arrow for the last goal; Ctrl+S/Ctrl+Enter to submit; Ctrl+R to "
    "reset.)";
const std::string GOAL_CANCELLED =
    "[DEBUG] cmd_goal was cancelled by user (Ctrl+R or programmatic abort).\n";
const std::string GOAL_WARNING =
    "[WARNING] cmd_goal called while a previous goal task was active. Cancelling old task.\n";
const std::string INIT_CANCELLED =
    "[DEBUG] cmd_init was cancelled by user (Ctrl+R or programmatic abort).\n";
const std::string INIT_WARNING =
    "[WARNING] cmd_init called while a previous init task was active. Cancelling old task.\n";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// What the stand-in workflows saw and did.
struct Journal {
  std::vector<std::string> started;  // the goal texts (or "init")
  // Runs that waited to their end. A cancelled run raises `cleanups` instead, so no run counts in
  // both.
  int finished = 0;
  int cleanups = 0;
};

// Behaves like a workflow: waits on a timer; a cancellation gets a slow clean-up (one more await),
// then the box is handed back and the cancellation passes on.
rt::Async<void> workflow(env::App& app, Journal& journal, std::string what, double seconds) {
  // Noted before the first wait, so a run that is cancelled later is on record as well. `app` and
  // `journal` are references held across the waits and must outlive the coroutine; `what` is its
  // own copy.
  journal.started.push_back(std::move(what));
  bool cancelled = false;
  try {
    co_await rt::sleep(seconds);
  } catch (const rt::Cancelled&) {
    // C++ allows no `co_await` inside a catch block, so the handler only sets a flag and the slow
    // clean-up follows outside.
    cancelled = true;
  }
  if (cancelled) co_await rt::sleep(0.05);
  // Runs on both paths, and after a cancellation only once the 0.05 s are over. A newer prompt
  // that did not wait for this would have its input mode overwritten with COMMAND.
  app.set_input_mode_for_test(InputMode::COMMAND);
  app.enable_input();
  if (cancelled) {
    // Raised after the slow part, so a count of 0 means that the clean-up is still under way or
    // never began.
    ++journal.cleanups;
    // Thrown anew, so that the awaiting command sees a cancellation and not a normal end.
    throw rt::Cancelled{};
  }
  ++journal.finished;
}

// Awaits `body` and keeps the text of the ordinary error it ends with.
rt::Async<void> error_text(rt::Async<void> body, std::string* out) {
  // `out` is written when the body fails, so the string must live as long as the task. It stays
  // untouched if the body ends normally.
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    *out = e.what();
  }
}

class GoalAndInit : public ::testing::Test {
 protected:
  void SetUp() override {
    f.screen->start();
    // Capturing starts after the screen is up, which keeps the lines logged by the start itself
    // out of the comparisons.
    log.emplace();
  }
  void run(double seconds = 0.2) { f.screen->advance(seconds); }
  // Runs the loop until `done` holds: up to 10 s, ten times what a busy machine needs.
  bool run_until(const std::function<bool()>& done) { return f.screen->advance_until(done, 10); }
  bool run_until_done(const rt::Task<void>& task) {
    return run_until([&task] { return task.done(); });
  }
  rt::Task<void> start_goal() { return velkor::utils::background_task(cmd_goal::cmd_goal(*f.app)); }
  rt::Task<void> start_init() { return velkor::utils::background_task(cmd_init::cmd_init(*f.app)); }
  // Replaces whatever the box holds and sends it. The 0.2 s of loop time afterwards let the
  // command take the text and start its workflow, so callers may read `journal` and the handle
  // straight away.
  void submit(const std::string& text) {
    f.app->input->set_text(text);
    f.screen->press("ctrl+s");
    run();
  }
  std::string screen() const { return f.screen_text(); }
  // Both halves are needed: an enabled box in a waiting mode would still not take commands.
  bool box_ready() const {
    return f.app->input_mode == InputMode::COMMAND && !f.app->input->disabled();
  }

  ShellFixture f;
  std::optional<LogCapture> log;
  Journal journal;
  // The workflow lasts `seconds`.
  cmd_goal::detail::GoalEntry goal_for(double seconds) {
    // The closure keeps `this`. That holds because the scoped entry is a local of the test body
    // and goes away before the fixture does.
    return [this, seconds](env::App& app, std::string text) {
      return workflow(app, journal, std::move(text), seconds);
    };
  }
  cmd_init::detail::InitEntry init_for(double seconds) {
    return [this, seconds](env::App& app) { return workflow(app, journal, "init", seconds); };
  }
};

TEST_F(GoalAndInit, GoalSingleRun) {
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(0.1));
  // Leaves text in the box, so the check below can show that the prompt opens with an empty one.
  f.app->input->set_text("/goal");
  auto task = start_goal();
  run();
  EXPECT_TRUE(contains(screen(), PROMPT));
  EXPECT_EQ(f.app->input_mode, InputMode::WAITING_FOR_GOAL);
  EXPECT_EQ(f.app->input->text(), "");
  // The handle stands for a running workflow, and none runs while the prompt is waiting.
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  // Blank lines and spaces around the goal are stripped before it is both started and saved.
  submit("\n  fix the parser \n\n");
  EXPECT_EQ(journal.started, std::vector<std::string>{"fix the parser"});
  EXPECT_EQ(velkor::utils::load_last_goal(), "fix the parser");
  EXPECT_TRUE(run_until_done(task));
  EXPECT_EQ(journal.finished, 1);
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  EXPECT_TRUE(box_ready());
  EXPECT_FALSE(contains(log->text(), "cmd_goal"));
}

TEST_F(GoalAndInit, GoalWithAFinishedOlderTask) {
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(0.01));
  // A finished task left in the handle must be dropped quietly; the warning is meant for active
  // ones. The lambda captures nothing, so its coroutine may outlive it.
  f.app->current_goal_task =
      velkor::utils::background_task([]() -> rt::Async<void> { co_return; }());
  // Lets the placed task finish before the command looks at it.
  run();
  auto task = start_goal();
  run();
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  EXPECT_TRUE(contains(screen(), PROMPT));
  EXPECT_FALSE(contains(log->text(), GOAL_WARNING));
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(task));
}

TEST_F(GoalAndInit, GoalEmptyText) {
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(0.01));
  auto task = start_goal();
  run();
  submit("  \n \n");
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(contains(screen(), "Goal input cancelled or empty."));
  EXPECT_TRUE(journal.started.empty());
  // A blank goal ends the command before the last goal is saved.
  EXPECT_FALSE(std::filesystem::exists(".velkor/last_goal.txt"));
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, GoalCtrlRAtThePromptAndDuringTheRun) {
  // 100 s is far beyond the 10 s limit of `run_until`, so a task that ends in time was ended by
  // the cancellation.
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(100));
  auto first = start_goal();
  run();
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(first));
  // The first Ctrl+R comes at the prompt, before any workflow exists, and must work without a
  // handle.
  EXPECT_TRUE(journal.started.empty());
  EXPECT_FALSE(contains(screen(), "No specific goal action was cancelled"));
  EXPECT_EQ(count(screen(), "velkor has been reset, enter a command to continue."), 1u);
  EXPECT_EQ(count(log->text(), GOAL_CANCELLED), 1u);
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  EXPECT_TRUE(box_ready());

  auto second = start_goal();
  run();
  submit("a goal");
  ASSERT_TRUE(f.app->current_goal_task.has_value());
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(second));
  EXPECT_EQ(journal.cleanups, 1);
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  // One capture covers both halves of the test, so the second cancellation brings the count to 2.
  EXPECT_EQ(count(log->text(), GOAL_CANCELLED), 2u);
  EXPECT_FALSE(contains(log->text(), "Error in cmd_goal"));
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, GoalWhileAnOlderGoalCleansUp) {
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(100));
  auto first = start_goal();
  run();
  submit("one");
  ASSERT_TRUE(f.app->current_goal_task.has_value());
  // A copy is kept because the app's own handle is cleared and later set to the new task.
  const rt::Task<void> old = *f.app->current_goal_task;

  auto second = start_goal();
  // The new prompt waits for the older pipeline's clean-up.
  f.screen->advance(0.01);
  // 0.01 s have passed and the clean-up takes 0.05 s, so it cannot be over yet.
  EXPECT_EQ(journal.cleanups, 0);
  // The mode is part of the condition: the older run sets COMMAND late in its clean-up, and only
  // then may the new prompt open.
  EXPECT_TRUE(run_until([&] {
    return old.done() && first.done() && f.app->input_mode == InputMode::WAITING_FOR_GOAL;
  }));
  EXPECT_EQ(journal.cleanups, 1);
  EXPECT_TRUE(old.done());
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(contains(log->text(), GOAL_WARNING));
  // The first prompt's line is still on the screen, so the second makes two.
  EXPECT_EQ(count(screen(), PROMPT), 2u);
  // The old clean-up's command mode is behind us: the prompt is answerable.
  EXPECT_EQ(f.app->input_mode, InputMode::WAITING_FOR_GOAL);
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  submit("two");
  EXPECT_EQ(journal.started, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(f.app->current_goal_task.has_value());
  EXPECT_FALSE(*f.app->current_goal_task == old);
  // Gives the first command time to clear the handle, had it anything left to do.
  run();
  // The first command has long ended and left the new handle alone.
  ASSERT_TRUE(f.app->current_goal_task.has_value());
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(second));
  EXPECT_FALSE(f.app->current_goal_task.has_value());
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, GoalErrorsReachTheCommand) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    cmd_goal::detail::GoalEntry entry;
    std::string error;
  };
  // The lambda contains no `co_await` or `co_return`, so it is an ordinary function: the error is
  // thrown by the call itself, before there is anything to await. The command has to catch that as
  // well.
  const std::vector<Row> rows = {
      {"the workflow cannot be started", [] {},
       [](env::App&, std::string) -> rt::Async<void> { throw rt::ValueError("no pipeline here"); },
       "no pipeline here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that one row's log cannot satisfy the next.
    log.emplace();
    row.arrange();
    cmd_goal::detail::ScopedGoalEntry stub(row.entry);
    auto task = start_goal();
    run();
    submit("a goal");
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(contains(screen(), "An error occurred during goal processing: " + row.error));
    EXPECT_TRUE(contains(log->text(), "[ERROR] Error in cmd_goal execution: " + row.error));
    EXPECT_FALSE(f.app->current_goal_task.has_value());
    EXPECT_TRUE(box_ready());
    std::error_code ec;
    // The goal was saved before the workflow failed; its folder is removed so that each row starts
    // without one.
    std::filesystem::remove_all(".velkor", ec);
  }
  EXPECT_TRUE(journal.started.empty());
}

// Only the Up key's recall is lost: the goal runs, and the log has the warning.
TEST_F(GoalAndInit, AGoalThatCannotBeSavedStillRuns) {
  std::filesystem::remove_all(".velkor");
  // A plain file now stands where the folder should be created, so saving fails with errno 17,
  // "File exists".
  velkor::testing::TempProject::write(".velkor", "a file");
  cmd_goal::detail::ScopedGoalEntry stub(goal_for(0.01));
  auto task = start_goal();
  run();
  submit("a goal");
  EXPECT_TRUE(run_until_done(task));
  EXPECT_EQ(journal.started, std::vector<std::string>{"a goal"});
  EXPECT_EQ(journal.finished, 1);
  EXPECT_FALSE(contains(screen(), "An error occurred during goal processing"));
  EXPECT_TRUE(
      contains(log->text(), "[WARNING] Could not save the last goal: [Errno 17] File exists: '"))
      << log->text();
  EXPECT_TRUE(box_ready());
  std::filesystem::remove(".velkor");
}

TEST_F(GoalAndInit, InitSingleRunAndCtrlR) {
  cmd_init::detail::ScopedInitEntry stub(init_for(0.1));
  // Disabled beforehand, so that `box_ready` at the end proves the box was enabled again.
  f.app->disable_input("Initialising codebase");
  auto task = start_init();
  EXPECT_TRUE(run_until_done(task));
  EXPECT_EQ(journal.finished, 1);
  EXPECT_FALSE(f.app->current_init_task.has_value());
  EXPECT_TRUE(box_ready());
  EXPECT_FALSE(contains(log->text(), "cmd_init"));

  // Laid over the first entry, which is still alive; the two are destroyed in reverse order at the
  // end of the test.
  cmd_init::detail::ScopedInitEntry slow(init_for(100));
  auto second = start_init();
  run();
  ASSERT_TRUE(f.app->current_init_task.has_value());
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(second));
  EXPECT_EQ(count(log->text(), INIT_CANCELLED), 1u);
  EXPECT_FALSE(contains(log->text(), "Error in cmd_init"));
  EXPECT_FALSE(contains(screen(), "An error occurred during codebase initialization"));
  EXPECT_FALSE(f.app->current_init_task.has_value());
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, InitWhileAnOlderInitCleansUp) {
  cmd_init::detail::ScopedInitEntry stub(init_for(100));
  auto first = start_init();
  run();
  ASSERT_TRUE(f.app->current_init_task.has_value());
  const rt::Task<void> old = *f.app->current_init_task;
  auto second = start_init();
  // Two starts and a finished first command mean that the newer workflow is running and the older
  // one can no longer touch the handle.
  EXPECT_TRUE(run_until([&] { return first.done() && journal.started.size() == 2; }));
  EXPECT_EQ(journal.cleanups, 1);
  EXPECT_EQ(journal.started.size(), 2u);
  EXPECT_TRUE(contains(log->text(), INIT_WARNING));
  // The older run ended without touching the newer run's handle: Ctrl+R still reaches it.
  ASSERT_TRUE(f.app->current_init_task.has_value());
  EXPECT_FALSE(*f.app->current_init_task == old);
  f.screen->press("ctrl+r");
  EXPECT_TRUE(run_until_done(second));
  // One clean-up for each of the two cancelled runs.
  EXPECT_EQ(journal.cleanups, 2);
  EXPECT_FALSE(f.app->current_init_task.has_value());
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, InitWorkflowThatCannotStart) {
  cmd_init::detail::ScopedInitEntry stub(
      [](env::App&) -> rt::Async<void> { throw rt::RuntimeError("no initialisation here"); });
  f.app->set_input_mode_for_test(InputMode::PICKER);
  auto task = start_init();
  EXPECT_TRUE(run_until_done(task));
  EXPECT_TRUE(contains(screen(),
                       "An error occurred during codebase initialization: no initialisation here"));
  EXPECT_TRUE(contains(log->text(), "[ERROR] Error in cmd_init execution: no initialisation here"));
  EXPECT_FALSE(f.app->current_init_task.has_value());
  EXPECT_TRUE(box_ready());
}

TEST_F(GoalAndInit, ChatPassesItsOutcomeThrough) {
  bool ran = false;
  {
    cmd_chat::detail::ScopedChatEntry stub([&ran](velkor::env::App&) -> rt::Async<void> {
      ran = true;
      co_return;
    });
    run(0.5);  // the start-up's own work has settled
    // Taken once the screen is at rest, since the comparison below expects the chat command to add
    // nothing to it.
    const std::string before = screen();
    auto task = velkor::utils::background_task(cmd_chat::cmd_chat(*f.app));
    run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(screen(), before);
  }
  cmd_chat::detail::ScopedChatEntry failing([](velkor::env::App&) -> rt::Async<void> {
    // This await turns the lambda into a coroutine, so the error comes out of the awaited work and
    // not out of the call, unlike the entries above that cannot start.
    co_await rt::sleep(0);
    throw rt::ValueError("chat broke");
  });
  std::string caught;
  // The wrapper catches the error inside the task, so an unchanged message shows that `cmd_chat`
  // neither swallowed nor reworded it.
  auto task = velkor::utils::background_task(error_text(cmd_chat::cmd_chat(*f.app), &caught));
  EXPECT_TRUE(run_until_done(task));
  EXPECT_EQ(caught, "chat broke");
}

}  // namespace
