/*
 * Drives the terminal application through a test screen: a fixture builds the app, the test types
 * text and presses keys, lets the loop run with settle or advance, and then looks at the screen
 * text, the input box and the app's mode. Prompts and goals run as spawned tasks that wait for a
 * key, so the loop must run after each spawn and key press before their effects can be checked.
 * The spinner and quit tests depend on real time and therefore use tolerant checks.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/command_input.hpp"
#include "velkor/enums.hpp"
#include "velkor/utils.hpp"

namespace runtime = velkor::platform::runtime;
using velkor::enums::InputMode;
using velkor::testing::ShellFixture;

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Screen, WelcomeRowsInOrder) {
  ShellFixture f;
  f.screen->start();
  std::string s = f.screen_text();
  const char* rows[] = {"Welcome to velkor!",
                        "(Preview release: v",
                        "Working directory: ",
                        "Make sure the working directory above is the project root.",
                        "Steps to start velkoring!",
                        "1. Add funds to your account using /add-funds <amount>",
                        "2. Initialise velkor using /init",
                        "(This will take some time",
                        "Once ready, tell velkor your goal using /goal",
                        "Chat with velkor about your codebase using /chat",
                        "Enter /help for instructions."};
  std::size_t at = 0;
  for (const char* r : rows) {
    // The search starts where the previous row was found, so a row that appears only above its
    // predecessor fails the test.
    std::size_t found = s.find(r, at);
    ASSERT_NE(found, std::string::npos) << r << "\n" << s;
    at = found;
  }
  EXPECT_FALSE(contains(s, "New Features:"));
  EXPECT_TRUE(f.app->input->has_focus());
}

TEST(Screen, InitialisedProjectAndNewFeatures) {
  auto options = ShellFixture::quiet_options();
  options.initialised = true;
  options.new_features = std::vector<std::string>{"Faster start", "Ctrl+J submits"};
  ShellFixture f(std::move(options));
  f.screen->start();
  std::string s = f.screen_text();
  EXPECT_FALSE(contains(s, "Steps to start"));
  EXPECT_LT(s.find("New Features:"), s.find("\u2022 Faster start"));
  EXPECT_LT(s.find("\u2022 Ctrl+J submits"), s.find("Enter /help"));
}

TEST(InputBox, CommandsByKey) {
  ShellFixture f;
  f.screen->start();
  f.screen->type("/help");
  f.screen->press("enter");
  f.screen->settle();
  EXPECT_TRUE(contains(f.screen_text(), "The /help command is not available in this build yet."));
  // A command the app recognises empties the box, even if it cannot run yet. The unrecognised
  // "hello" below stays, so the user can correct it.
  EXPECT_EQ(f.app->input->text(), "");

  f.screen->type("hello");
  // Ctrl+S submits whatever is in the box, while Enter submits only known commands and otherwise
  // breaks the line, as the last case shows.
  f.screen->press("ctrl+s");
  f.screen->settle();
  EXPECT_TRUE(
      contains(f.screen_text(), "Command not recognised. Type '/help' for a list of commands."));
  EXPECT_EQ(f.app->input->text(), "hello");

  // Removes the "hello" that was left in the box; otherwise the next command would be typed after
  // it.
  f.app->input->set_text("");
  // Command names match in any case, and the message shows the name in lower case.
  f.screen->type("/GOAL");
  f.screen->press("enter");
  f.screen->settle();
  EXPECT_TRUE(
      contains(f.screen_text(),
               "You must be logged in before you can run the /goal command. Log in using /login"));
  EXPECT_EQ(f.app->input->text(), "");

  f.screen->type("/nope");
  f.screen->press("enter");  // not a command Enter dispatches: a line break
  EXPECT_EQ(f.app->input->text(), "/nope\n");
}

TEST(Abort, NothingRunning) {
  ShellFixture f;
  f.screen->start();
  f.screen->type("keep");
  f.screen->press("ctrl+r");
  f.screen->settle();
  std::string s = f.screen_text();
  EXPECT_TRUE(contains(s, "velkor has been reset, enter a command to continue."));
  EXPECT_TRUE(contains(s, "No specific goal action was cancelled"));
  // A reset with no goal running leaves half-typed text alone.
  EXPECT_EQ(f.app->input->text(), "keep");
}

TEST(Prompts, ChoiceAndText) {
  ShellFixture f;
  f.screen->start();
  std::optional<std::string> choice;
  // The task writes its result through a pointer to a local variable, so that variable must
  // outlive the task. Settling then lets the task reach its wait before a key is pressed.
  auto task = runtime::spawn(
      [](velkor::velkor::Velkor* app, std::optional<std::string>* out) -> runtime::Async<void> {
        *out = co_await app->get_choice({"Y", "N"});
      }(f.app.get(), &choice));
  f.screen->settle();
  EXPECT_EQ(f.app->input_mode, InputMode::PICKER);
  // The keys are kept in lower case and a pressed key is compared without regard to case: "Y"
  // gives "y", while "x" is ignored and the task goes on waiting.
  EXPECT_EQ(f.app->picker_keys, (std::vector<std::string>{"y", "n"}));
  f.screen->press("x");
  f.screen->settle();
  EXPECT_FALSE(choice);
  f.screen->press("Y");
  f.screen->settle();
  EXPECT_EQ(choice, "y");
  EXPECT_EQ(f.app->input_mode, InputMode::COMMAND);

  std::optional<std::string> answer;
  // The test sets the mode itself before it calls wait_for_input; the app returns to COMMAND once
  // the text is submitted.
  f.app->input_mode = InputMode::WAITING_FOR_TEXT;
  auto t2 = runtime::spawn(
      [](velkor::velkor::Velkor* app, std::optional<std::string>* out) -> runtime::Async<void> {
        *out = co_await app->wait_for_input();
      }(f.app.get(), &answer));
  f.screen->settle();
  f.screen->type("  an answer ");
  // While text is awaited, Enter adds a line break and Ctrl+J submits. The box then holds "  an
  // answer \n", and the result is trimmed at both ends to "an answer".
  f.screen->press("enter");
  f.screen->press("ctrl+j");
  f.screen->settle();
  EXPECT_EQ(answer, "an answer");
  EXPECT_EQ(f.app->input_mode, InputMode::COMMAND);
  EXPECT_EQ(f.app->input->text(), "");
}

TEST(Abort, GoalWaitingInAChoice) {
  ShellFixture f;
  f.screen->start();
  bool cleaned_up = false;
  f.app->current_goal_task =
      runtime::spawn([](velkor::velkor::Velkor* app, bool* cleaned) -> runtime::Async<void> {
        // C++ does not allow co_await inside a catch block, so the flag carries the cancellation
        // out of it. The task cleans up first and then throws Cancelled again, so that it still
        // ends as cancelled.
        bool cancelled = false;
        try {
          co_await app->get_choice({});
        } catch (const runtime::Cancelled&) {
          cancelled = true;
        }
        if (cancelled) {
          co_await runtime::sleep(0.01);  // clean-up that awaits again
          *cleaned = true;
          throw runtime::Cancelled{};
        }
      }(f.app.get(), &cleaned_up));
  f.screen->settle();
  // Leaves the input disabled, as during a goal's work, so that the checks below show that the
  // reset enables it again.
  f.app->disable_input("Thinking");
  f.screen->press("ctrl+r");
  // Longer than the 0.01 s of clean-up, so the task can finish after its cancellation.
  f.screen->advance(0.05);
  f.screen->settle();
  EXPECT_TRUE(cleaned_up);
  EXPECT_TRUE(f.app->current_goal_task->done());
  EXPECT_EQ(f.app->input_mode, InputMode::COMMAND);
  EXPECT_FALSE(f.app->input->disabled());
  EXPECT_FALSE(contains(f.screen_text(), "No specific goal action"));
}

// The spinner runs on real time, so a loaded machine may show a later frame than the first:
// the checks accept any frame and look at the order of frames instead.
std::size_t spinner_frame(const std::string& text, const std::string& message) {
  const std::string head = message + "... ";
  // The number of frames stands for "no spinner line"; callers test for a result below it.
  if (text.rfind(head, 0) != 0) return velkor::velkor::spinner_chars.size();
  auto rest = text.substr(head.size());
  // Cuts the text at the first line break, so a tip below the spinner line does not spoil the
  // match. Without a line break the whole rest is kept.
  rest = rest.substr(0, rest.find('\n'));
  for (std::size_t i = 0; i < velkor::velkor::spinner_chars.size(); ++i)
    if (rest == velkor::velkor::spinner_chars[i]) return i;
  return velkor::velkor::spinner_chars.size();
}

TEST(Spinner, FramesAndClear) {
  ShellFixture f;
  f.screen->start();
  f.app->disable_input();
  f.screen->settle();
  auto first = spinner_frame(f.app->input->text(), "Working");
  ASSERT_LT(first, velkor::velkor::spinner_chars.size()) << f.app->input->text();
  EXPECT_TRUE(f.app->input->disabled());
  f.screen->advance(0.15);
  auto second = spinner_frame(f.app->input->text(), "Working");
  ASSERT_LT(second, velkor::velkor::spinner_chars.size()) << f.app->input->text();
  EXPECT_NE(first, second) << "the spinner moves on";
  // A second call while the spinner runs changes its message; no enable_input is needed in
  // between.
  f.app->disable_input("Writing code");
  f.screen->advance(0.15);
  EXPECT_LT(spinner_frame(f.app->input->text(), "Writing code"), velkor::velkor::spinner_chars.size())
      << f.app->input->text();
  f.app->enable_input();
  // The spinner task is dropped within enable_input itself, but the box is checked only after the
  // loop has settled.
  EXPECT_FALSE(f.app->spinner_task);
  f.screen->settle();
  EXPECT_EQ(f.app->input->text(), "");
  EXPECT_FALSE(f.app->input->disabled());
}

TEST(Spinner, TipUnderTheLine) {
  auto options = ShellFixture::quiet_options();
  // With a single tip to choose from, the text shown is known.
  options.tips = std::vector<std::string>{"Press F2"};
  ShellFixture f(std::move(options));
  f.screen->start();
  f.app->disable_input("Running tests");
  f.screen->settle();
  auto text = f.app->input->text();
  EXPECT_LT(spinner_frame(text, "Running tests"), velkor::velkor::spinner_chars.size()) << text;
  EXPECT_NE(text.find("\n\nTIP: Press F2"), std::string::npos) << text;
  f.app->enable_input();
  f.screen->settle();
}

TEST(Quit, ByCommandAndKey) {
  for (const char* how : {"/quit", "/exit", "ctrl+q"}) {
    ShellFixture f;
    f.screen->start();
    // Quitting has to wait for this task: it needs another 0.2 s after its cancellation, and
    // done() below is true only if the app let it finish.
    auto slow = velkor::utils::background_task([]() -> runtime::Async<void> {
      bool cancelled = false;
      try {
        co_await runtime::sleep(30);
      } catch (const runtime::Cancelled&) {
        cancelled = true;
      }
      if (cancelled) co_await runtime::sleep(0.2);  // slow to handle its cancellation
    }());
    auto child = velkor::utils::background_task([]() -> runtime::Async<void> {
      co_await velkor::utils::run_shell_command("sleep 30", 60.0);
    }());
    f.screen->advance(0.1);  // the child runs
    if (std::string(how) == "ctrl+q") {
      f.screen->press("ctrl+q");
    } else {
      f.screen->type(how);
      f.screen->press("enter");
    }
    auto asked = std::chrono::steady_clock::now();
    // Leaves ample time for the 0.2 s of clean-up. The 3 s bound on real time is far below the 30
    // s that both sleeps would take if they were not cancelled.
    f.screen->advance(1.2);
    EXPECT_TRUE(f.screen->finished()) << how;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << how;
    EXPECT_EQ(f.screen->exit_code(), 0) << how;
    EXPECT_TRUE(slow.done()) << how;
    EXPECT_TRUE(child.done()) << how;
  }
}

}  // namespace
