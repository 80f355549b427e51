/*
 * Drives the whole terminal application on a headless screen, from the first rows to the exit
 * status. ShellFixture holds the project, the app and the screen; a test starts the screen, sends
 * keys or calls the app, lets the event loop turn with settle, advance or advance_until, and then
 * reads the screen, the input box and the app's own fields. Reading the screen before the loop has
 * turned would show the state from before the key. The start-up and abort tables build a new
 * fixture for each row, so no state passes between rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/fd_capture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sign_in_fields.hpp"
#include "support/text_checks.hpp"
#include "velkor/app/command_input.hpp"
#include "velkor/app/fake_host.hpp"
#include "velkor/app/run_goal_file.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/shell_command.hpp"

namespace runtime = velkor::platform::runtime;
using velkor::enums::InputMode;
using velkor::testing::ShellFixture;
using Json = nlohmann::ordered_json;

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
  // Each search begins where the last text was found, so the loop checks the order as well as the
  // presence of the rows. The release row is matched only up to its "v", because the number comes
  // from the fixture's package host.
  std::size_t at = 0;
  for (const char* r : rows) {
    std::size_t found = s.find(r, at);
    ASSERT_NE(found, std::string::npos) << r << "\n" << s;
    at = found;
  }
  EXPECT_FALSE(contains(s, "New Features:"));
  EXPECT_TRUE(f.app->input->has_focus());
}

TEST(Screen, InitialisedProjectAndNewFeatures) {
  auto options = ShellFixture::quiet_options();
  // An initialised project hides the whole guide, so the feature list is followed directly by the
  // help line.
  options.initialised = true;
  options.new_features = std::vector<std::string>{"Faster start", "Ctrl+J submits"};
  ShellFixture f(std::move(options));
  f.screen->start();
  std::string s = f.screen_text();
  EXPECT_FALSE(contains(s, "Steps to start"));
  // A missing text gives npos, the largest value, so the comparison also fails when the left-hand
  // text is not on the screen.
  EXPECT_LT(s.find("New Features:"), s.find("\u2022 Faster start"));
  EXPECT_LT(s.find("\u2022 Ctrl+J submits"), s.find("Enter /help"));
}

TEST(InputBox, CommandsByKey) {
  ShellFixture f;
  f.screen->start();
  f.screen->type("/help");
  f.screen->press("enter");
  f.screen->settle();
  EXPECT_TRUE(contains(f.screen_text(), "T&Cs are available at ")) << f.screen_text();
  // A command that was recognised empties the box; the refused words further down stay in it.
  EXPECT_EQ(f.app->input->text(), "");

  f.screen->type("hello");
  // Ctrl+S submits as Enter does for a command.
  f.screen->press("ctrl+s");
  f.screen->settle();
  EXPECT_TRUE(
      contains(f.screen_text(), "Command not recognised. Type '/help' for a list of commands."));
  EXPECT_EQ(f.app->input->text(), "hello");

  // "hello" was refused and is still in the box, so it has to be cleared or the next command would
  // be typed onto it.
  f.app->input->set_text("");
  // Commands match whatever their case. This one is recognised and then turned down for want of a
  // login, so the box is emptied, unlike after an unknown word.
  f.screen->type("/GOAL");
  f.screen->press("enter");
  f.screen->settle();
  EXPECT_TRUE(
      contains(f.screen_text(),
               "You must be logged in before you can run the /goal command. Log in using /login"));
  EXPECT_EQ(f.app->input->text(), "");

  // A word that names no command is answered once, and stays for mending.
  const std::string refused = "Command not recognised. Type '/help' for a list of commands.";
  // The same message is already on the screen from "hello" above. Only the rise by exactly one
  // shows that "/nope" was answered, and answered once.
  const std::size_t before = velkor::testing::count_of(f.screen_text(), refused);
  f.screen->type("/nope");
  f.screen->press("enter");
  f.screen->settle();
  EXPECT_EQ(f.app->input->text(), "/nope");
  EXPECT_EQ(velkor::testing::count_of(f.screen_text(), refused), before + 1) << f.screen_text();
}

// In command mode with nothing to cancel, Ctrl+R prints both the reset line and the note that
// nothing was cancelled, and leaves the typed text in the box.
TEST(Abort, NothingRunning) {
  ShellFixture f;
  f.screen->start();
  f.screen->type("keep");
  f.screen->press("ctrl+r");
  f.screen->settle();
  std::string s = f.screen_text();
  EXPECT_TRUE(contains(s, "velkor has been reset, enter a command to continue."));
  EXPECT_TRUE(contains(s, "No specific goal action was cancelled"));
  EXPECT_EQ(f.app->input->text(), "keep");
}

TEST(Prompts, ChoiceAndText) {
  ShellFixture f;
  f.screen->start();
  std::optional<std::string> choice;
  // The lambda object dies at the end of this statement while its coroutine still waits for a key.
  // Everything is therefore passed as a parameter, which the coroutine's frame keeps; a capture
  // would dangle.
  auto task = runtime::spawn(
      [](velkor::velkor::Velkor* app, std::optional<std::string>* out) -> runtime::Async<void> {
        *out = co_await app->get_choice({"Y", "N"});
      }(f.app.get(), &choice));
  f.screen->settle();
  EXPECT_EQ(f.app->input_mode, InputMode::PICKER);
  // The offered keys are kept in lower case, which is why pressing "Y" below is accepted and comes
  // back as "y".
  EXPECT_EQ(f.app->picker_keys, (std::vector<std::string>{"y", "n"}));
  // A key that was not offered neither answers the prompt nor ends it.
  f.screen->press("x");
  f.screen->settle();
  EXPECT_FALSE(choice);
  f.screen->press("Y");
  f.screen->settle();
  EXPECT_EQ(choice, "y");
  EXPECT_EQ(f.app->input_mode, InputMode::COMMAND);

  std::optional<std::string> answer;
  // This half awaits wait_for_input directly, so the test itself puts the app into the mode in
  // which typed text counts as an answer.
  f.app->set_input_mode_for_test(InputMode::WAITING_FOR_TEXT);
  auto t2 = runtime::spawn(
      [](velkor::velkor::Velkor* app, std::optional<std::string>* out) -> runtime::Async<void> {
        *out = co_await app->wait_for_input();
      }(f.app.get(), &answer));
  f.screen->settle();
  f.screen->type("  an answer ");
  f.screen->press("enter");
  f.screen->press("ctrl+j");
  f.screen->settle();
  // The white space around the answer is removed, while the space inside it stays.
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
        // C++ does not allow co_await inside a catch block, so the handler only sets a flag and
        // the clean-up that awaits runs after it.
        bool cancelled = false;
        try {
          co_await app->get_choice({});
        } catch (const runtime::Cancelled&) {
          cancelled = true;
        }
        if (cancelled) {
          co_await runtime::sleep(0.01);  // clean-up that awaits again
          *cleaned = true;
          // Thrown again once the clean-up is over, so the task still ends as cancelled and not as
          // a normal return.
          throw runtime::Cancelled{};
        }
      }(f.app.get(), &cleaned_up));
  f.screen->settle();
  // Gives the abort a busy box to undo as well as a prompt: afterwards the mode must be back at
  // COMMAND and the box enabled.
  f.app->disable_input("Thinking");
  f.screen->press("ctrl+r");
  // The abort has to wait through the task's second await. The loop turns until both conditions
  // hold, for 10 s at most.
  f.screen->advance_until([&] { return cleaned_up && f.app->current_goal_task->done(); }, 10);
  EXPECT_TRUE(cleaned_up);
  EXPECT_TRUE(f.app->current_goal_task->done());
  EXPECT_EQ(f.app->input_mode, InputMode::COMMAND);
  EXPECT_FALSE(f.app->input->disabled());
  EXPECT_FALSE(contains(f.screen_text(), "No specific goal action"));
}

// The spinner runs on real time, so a loaded machine may show a later frame than the first:
// the checks accept any frame and look at the order of frames instead.
std::size_t spinner_frame(const std::string& text, const std::string& message) {
  // The result is the frame's index, or the number of frames when the text is not a spinner line
  // for this message, so callers test for "less than the size". For "Working... " followed by the
  // second frame the result is 1.
  const std::string head = message + "... ";
  if (text.rfind(head, 0) != 0) return velkor::velkor::spinner_chars.size();
  auto rest = text.substr(head.size());
  // Cuts off a tip shown below the line. Without a line break find gives npos, and substr then
  // keeps the whole rest.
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
  // Long enough for the next frame to be drawn. The check asks only for a different frame, as a
  // slow machine may have gone on by more than one.
  f.screen->advance(0.15);
  auto second = spinner_frame(f.app->input->text(), "Working");
  ASSERT_LT(second, velkor::velkor::spinner_chars.size()) << f.app->input->text();
  EXPECT_NE(first, second) << "the spinner moves on";
  // Called while the box is already busy: the message changes without an enable_input in between.
  f.app->disable_input("Writing code");
  f.screen->advance(0.15);
  EXPECT_LT(spinner_frame(f.app->input->text(), "Writing code"),
            velkor::velkor::spinner_chars.size())
      << f.app->input->text();
  f.app->enable_input();
  // The task is gone as soon as enable_input returns, but the box's text is checked only after the
  // loop has turned.
  EXPECT_FALSE(f.app->spinner_task);
  f.screen->settle();
  EXPECT_EQ(f.app->input->text(), "");
  EXPECT_FALSE(f.app->input->disabled());
}

TEST(Spinner, TipUnderTheLine) {
  auto options = ShellFixture::quiet_options();
  // With a single tip in the list, the one that is shown is known beforehand.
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

// The output pane's keys: each key's effect on the pane and on the box, and the rule that the
// pane follows new output again once it is back at the end.
TEST(Keys, OutputPaneScrolls) {
  ShellFixture f;
  f.screen->start();
  auto& log = f.app->query_one<velkor::platform::tui::Log>("#output-area");
  // The lines are numbered so that the first visible row tells the scroll position: top() drops
  // the 5 characters of "line " and reads the number.
  for (int i = 0; i < 200; ++i) f.app->print("line " + std::to_string(i));
  f.screen->settle();
  // The number of the line at the top of the view, and the rows in view.
  const auto top = [&] { return std::stoi(log.visible_rows().front().substr(5)); };
  // Counts the rows in view instead of assuming a height, so the page size follows the real
  // layout.
  const auto page = [&] { return static_cast<int>(log.visible_rows().size()); };
  const auto last = [&] { return log.visible_rows().back(); };
  ASSERT_EQ(last(), "line 199");
  // UP and DOWN mean a move by exactly one full page, SAME means that the pane did not move, and
  // END means that the last line is in view.
  enum Effect { UP, DOWN, SAME, END };
  struct Step {
    const char* what;
    std::string box;  // the box's text before the key
    std::string key;
    Effect pane;
    bool box_cursor_moved;
  };
  std::string tall;
  // Fifteen rows are more than the box shows at once, which is what makes PageUp and PageDown
  // belong to the box.
  for (int i = 0; i < 15; ++i) tall += "l" + std::to_string(i) + "\n";
  // The steps share one screen and each starts where the last one left the view, so their order
  // matters. Three pages up and two down leave the pane one page above the end, and Ctrl+End
  // closes that gap. The 200 lines must therefore hold at least four pages, or an UP step would
  // stop short at the top.
  const std::vector<Step> steps = {
      {"Shift+PageUp pages up", "", "shift+pageup", UP, false},
      {"PageUp pages up while the box shows all its rows", "one line", "pageup", UP, false},
      {"PageUp is the box's while it has rows out of view", tall, "pageup", SAME, true},
      {"Shift+PageUp pages up whatever the box holds", tall, "shift+pageup", UP, false},
      {"Shift+PageDown pages down", "", "shift+pagedown", DOWN, false},
      {"PageDown is the box's while it has rows out of view", tall, "pagedown", SAME, true},
      {"PageDown pages down", "", "pagedown", DOWN, false},
      {"Home stays the box's", "abc", "home", SAME, true},
      {"End stays the box's", "abc", "end", SAME, true},
      {"Shift+Left stays the box's", "abc", "shift+left", SAME, false},
      {"Shift+Home stays the box's", "abc", "shift+home", SAME, false},
      {"Ctrl+End goes back to the end", "", "ctrl+end", END, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    f.app->input->set_text(st.box);
    f.screen->settle();
    // From column 1 both directions are open: in "abc" Home goes left and End goes right, so
    // either key visibly moves the cursor. The position is read back afterwards, because an empty
    // box has no column 1.
    f.app->input->set_cursor({0, 1});
    const velkor::platform::tui::Cursor at = f.app->input->cursor();
    // Taken before the key, since the expected position is one page away from the old one.
    const int before = top(), rows = page();
    f.screen->press(st.key);
    f.screen->settle();
    switch (st.pane) {
      case UP:
        EXPECT_EQ(top(), before - rows);
        break;
      case DOWN:
        EXPECT_EQ(top(), before + rows);
        break;
      case SAME:
        EXPECT_EQ(top(), before);
        break;
      case END:
        EXPECT_EQ(last(), "line 199");
        break;
    }
    EXPECT_EQ(f.app->input->text(), st.box);
    // Together with the unchanged text, this tells a key that the box used from one that went to
    // the pane.
    EXPECT_EQ(f.app->input->cursor() != at, st.box_cursor_moved);
  }
  // Following again: new output shows at once.
  f.app->input->set_text("");
  // The last step left the view at the end, so the new line scrolls in by itself.
  f.app->print(std::string("newest"));
  f.screen->settle();
  EXPECT_EQ(last(), "newest");
  // Scrolled up, new output leaves the view where it is; paging down to the end follows again.
  f.screen->press("shift+pageup");
  f.app->print(std::string("unseen"));
  f.screen->settle();
  EXPECT_NE(last(), "unseen");
  // One page down is not enough: the view was a full page above the end and "unseen" added a line,
  // so it comes to rest one row short. The second press reaches the end, and from there the pane
  // follows again.
  f.screen->press("shift+pagedown");
  f.screen->press("shift+pagedown");
  f.app->print(std::string("seen"));
  f.screen->settle();
  EXPECT_EQ(last(), "seen");
  // While busy the box takes no keys: plain PageUp pages the pane.
  f.app->disable_input("Writing code");
  // The same key with a tall text in the box moved the box's cursor earlier; now the box is
  // disabled and the pane takes it.
  f.screen->press("pageup");
  f.screen->settle();
  EXPECT_NE(last(), "seen");
  f.screen->press("ctrl+end");
  f.screen->settle();
  EXPECT_EQ(last(), "seen");
  f.app->enable_input();
  f.screen->settle();
}

// The busy line names the current tool action after the frame; a new step or the end of the
// busy state clears it.
TEST(Spinner, ToolActionAfterTheFrame) {
  ShellFixture f;
  f.screen->start();
  f.app->disable_input("Writing code");
  f.app->show_activity("editing src/app.py");
  // Lets the spinner draw another frame, which is when the action appears in the line.
  f.screen->advance(0.15);
  const std::string text = f.app->input->text();
  EXPECT_EQ(text.rfind("Writing code... ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" (editing src/app.py)")) << text;
  // The two checks above fix only the start and the end of the line. The length leaves exactly 2
  // between them, the room of the frame, so nothing else stands in the middle.
  EXPECT_EQ(velkor::platform::text::length(text),
            velkor::platform::text::length("Writing code... ") + 2 +
                velkor::platform::text::length(" (editing src/app.py)"));
  f.app->disable_input("Running tests");
  f.screen->advance(0.15);
  EXPECT_FALSE(contains(f.app->input->text(), "(editing")) << f.app->input->text();
  // The action is set and the busy state ended with no loop turn in between, so it must be
  // enable_input itself that clears the action, not the next frame.
  f.app->show_activity("running make test");
  f.app->enable_input();
  EXPECT_FALSE(f.app->spinner_activity);
  f.screen->settle();
}

// Text handed back to the box right after the busy state survives the spinner's clean-up, which
// clears only its own frame.
TEST(Spinner, HandedBackTextSurvivesTheCleanUp) {
  ShellFixture f;
  f.screen->start();
  f.app->disable_input("Submitting feedback");
  f.screen->advance(0.15);
  f.app->enable_input();
  // Set before the loop turns again, so the spinner's clean-up finds this text in the box and not
  // its own frame. If the clean-up emptied the box regardless, the user's feedback would be lost.
  f.app->set_input_text("my feedback\nsecond line");
  f.screen->advance(0.15);
  EXPECT_EQ(f.app->input->text(), "my feedback\nsecond line");
  // The cursor goes to the end of the text: second row, after the 11 characters of "second line".
  EXPECT_EQ(f.app->input->cursor(), (velkor::platform::tui::Cursor{1, 11}));
  EXPECT_FALSE(f.app->input->disabled());
}

// Ctrl+R during a chat reply cancels the reply's model call and leaves the chat open; waiting
// for a message, it ends the chat's wait as before.
TEST(Abort, ChatReplyIsCancelledAndTheChatStays) {
  ShellFixture f;
  f.screen->start();
  f.app->set_input_mode_for_test(InputMode::CHAT);
  // Sleeps far longer than the 10 s the test waits, so the reply can end in time only by being
  // cancelled.
  auto reply = runtime::spawn([]() -> runtime::Async<std::string> {
    co_await runtime::sleep(60);
    co_return std::string("late");
  }());
  // The app gets a handle on the same task, so the test can follow the cancellation through its
  // own copy.
  f.app->chat_reply_task = reply;
  f.screen->settle();
  f.screen->press("ctrl+r");
  f.screen->advance_until([&] { return reply.done(); }, 10);
  EXPECT_TRUE(reply.done());
  // A reply that had run to its end would also be done; this tells the two apart.
  EXPECT_TRUE(reply.cancelled());
  EXPECT_EQ(f.app->input_mode, InputMode::CHAT);
  EXPECT_TRUE(contains(f.screen_text(), "velkor has been reset"));
  EXPECT_FALSE(contains(f.screen_text(), "No specific goal action"));
}

TEST(Quit, ByCommandAndKey) {
  for (const char* how : {"/quit", "/exit", "ctrl+q"}) {
    ShellFixture f;
    f.screen->start();
    // A background job that still needs 0.2 s after its cancellation. The quit must let it finish
    // that work, as slow.done() is checked once the screen has ended.
    auto slow = velkor::utils::background_task([]() -> runtime::Async<void> {
      bool cancelled = false;
      try {
        co_await runtime::sleep(30);
      } catch (const runtime::Cancelled&) {
        cancelled = true;
      }
      if (cancelled) co_await runtime::sleep(0.2);  // slow to handle its cancellation
    }());
    // A real child process with a time-out of 60 s, so that only the quit's cancellation can end
    // it in time.
    auto child = velkor::utils::background_task([]() -> runtime::Async<void> {
      co_await velkor::utils::run_shell_command("sleep 30", 60.0);
    }());
    // Without this turn of the loop the quit could come before the child was started, and ending a
    // running process would go untested.
    f.screen->advance(0.1);  // the child runs
    if (std::string(how) == "ctrl+q") {
      f.screen->press("ctrl+q");
    } else {
      f.screen->type(how);
      f.screen->press("enter");
    }
    // The quit gives the clean-up about a second; the 30 s sleeps must not hold it. Poll with a
    // bound far under the sleeps, so a busy machine cannot fail it.
    auto asked = std::chrono::steady_clock::now();
    f.screen->advance_until([&] { return f.screen->finished(); }, 15);
    EXPECT_TRUE(f.screen->finished()) << how;
    // Below the 30 s of both sleeps, so passing means that they were cut short and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << how;
    EXPECT_EQ(f.screen->exit_code(), 0) << how;
    EXPECT_TRUE(slow.done()) << how;
    EXPECT_TRUE(child.done()) << how;
  }
}

}  // namespace

namespace {

// ---- the start-up: rows, version text, project state, clean-up scheduling ----

// The output pane's non-blank rows, without its padding column.
std::vector<std::string> pane_rows(const ShellFixture& f) {
  std::vector<std::string> out;
  // All rows of the screen are read, the input box included, so the exact comparisons below also
  // need the box to be blank.
  for (const auto& r : f.screen->rows()) {
    if (r.find_first_not_of(' ') == std::string::npos) continue;
    // A row that is not blank has at least one character, so dropping the first column cannot go
    // out of range.
    out.push_back(r.substr(1));
  }
  return out;
}

// Compares the complete list of rows, so an extra, missing or misplaced row fails as well as a
// wrong one.
TEST(StartUp, RowsByProjectFeaturesAndVersion) {
  using velkor::testing::FakeHost;
  const std::vector<std::string> guide = {
      "Steps to start velkoring!\U0001F918",
      "  1. Add funds to your account using /add-funds <amount>",
      "  2. Initialise velkor using /init",
      "     (This will take some time but only needs to be done once.)",
      "Once ready, tell velkor your goal using /goal",
      "Chat with velkor about your codebase using /chat"};
  // The first fields describe the project and the package host; row2 and log_line are what the
  // screen and the log must then show.
  struct Case {
    std::string name;
    bool initialised;
    std::vector<std::string> features;
    std::optional<std::string> version;
    bool version_fails;
    std::string row2;
    std::string log_line;          // empty: no warning
    bool started_in_home = false;  // else HOME is the folder above the project
  };
  // The "records fail" row also gives a version, "1.0", which must not appear: the failed look-up
  // leads to the same plain row as a package that is not installed, but with a different warning.
  const std::vector<Case> cases = {
      {"version found", false, {}, "2.5.1", false, "(Preview release: v2.5.1)", ""},
      {"not installed",
       false,
       {},
       std::nullopt,
       false,
       "(Preview Release)",
       "[WARNING] Could not determine current velkor version for display. Using default "
       "message.\n"},
      {"records fail",
       true,
       {"One", "Two"},
       "1.0",
       true,
       "(Preview Release)",
       "[WARNING] An unexpected error occurred while fetching velkor version for display: package "
       "records unreadable. Using default message.\n"},
      {"initialised, no features", true, {}, "3.0", false, "(Preview release: v3.0)", ""},
      {"features, not initialised",
       false,
       {"Ctrl+J submits"},
       "3.0",
       false,
       "(Preview release: v3.0)",
       ""},
      {"started in the home folder", true, {}, "3.0", false, "(Preview release: v3.0)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ShellFixture::quiet_options();
    // Filled in before the move below, since options owns the host afterwards and this pointer is
    // null.
    auto host = std::make_unique<FakeHost>();
    host->version = c.version;
    host->version_fails = c.version_fails;
    options.package_host = std::move(host);
    options.initialised = c.initialised;
    options.new_features = c.features;
    ShellFixture f(std::move(options));
    // An optional, so that HOME can be left as the fixture set it in the home-folder row and is
    // otherwise changed until the end of the row. It is declared after f, so it is put back before
    // the fixture goes.
    std::optional<velkor::testing::ScopedEnvVar> home;
    if (!c.started_in_home) home.emplace("HOME", f.project->root().parent_path().string());
    // Opened before the start, because the mounted line and the version warning are written during
    // it.
    velkor::testing::LogCapture log;
    f.screen->start();
    // Built up in the order of the screen: the fixed head, the home-folder warning, the features,
    // the guide and the help line. Each optional part is added on its own condition, so the parts
    // can be combined freely.
    std::vector<std::string> expected = {
        "Welcome to velkor!", c.row2, "Working directory: " + f.app->project_root.string(),
        "Make sure the working directory above is the project root."};
    if (c.started_in_home)
      expected.push_back(
          "The working directory is or holds your home folder: /init and goals would read every "
          "file in it, keys included.");
    if (!c.features.empty()) {
      expected.push_back("New Features:");
      for (const auto& item : c.features) expected.push_back("  \u2022 " + item);
    }
    if (!c.initialised) expected.insert(expected.end(), guide.begin(), guide.end());
    expected.push_back("Enter /help for instructions.");
    EXPECT_EQ(pane_rows(f), expected);
    std::string text = log.text();
    // Position 0 means that this must be the very first line of the log, ahead of a version
    // warning.
    EXPECT_EQ(text.rfind("[INFO] Velkor application mounted.\n", 0), 0u) << text;
    if (c.log_line.empty()) {
      EXPECT_EQ(text.find("velkor version for display"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    }
    // The automatic login is started in all the rows, whatever became of the version look-up.
    EXPECT_TRUE(f.app->auto_login_task.has_value());
  }
}

TEST(StartUp, RowStyles) {
  ShellFixture f;
  f.screen->start();
  namespace tui = velkor::platform::tui;
  // The texts come from this copy of the rows, and the colours from the screen's cells at the same
  // position.
  auto rows = f.screen->rows();
  // The first cell of `needle` on the screen.
  auto cell_of = [&](const std::string& needle) -> const tui::Cell& {
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      auto at = rows[y].find(needle);
      if (at != std::string::npos) {
        // Rows here are ASCII before the needle, so the byte offset is the column.
        return f.screen->cell(static_cast<int>(at), y);
      }
    }
    // A text that is not on the screen stops the test with its name, since there is no cell to
    // return for it.
    throw std::runtime_error("not on the screen: " + needle);
  };
  EXPECT_EQ(cell_of("Welcome").bg, *tui::parse_style("on blue").bg);
  EXPECT_EQ(cell_of("Make sure").fg, *tui::parse_style("yellow").fg);
  EXPECT_EQ(cell_of(f.app->project_root.string()).fg, *tui::parse_style("green").fg);
  EXPECT_EQ(cell_of("/add-funds").fg, *tui::parse_style("green").fg);
  EXPECT_EQ(cell_of("/help for").fg, *tui::parse_style("green").fg);
  // The first cell here is the "E" of "Enter", while "/help for" above begins at the command
  // itself. The pair shows that the green covers the command and not the whole row.
  EXPECT_NE(cell_of("Enter /help").fg, *tui::parse_style("green").fg);
  // attrs is a set of bits, so BOLD is tested by itself and other attributes may be set with it.
  EXPECT_TRUE(cell_of("Steps to start").attrs & tui::BOLD);
  EXPECT_FALSE(cell_of("Welcome").attrs & tui::BOLD);
}

TEST(StartUp, CleanupSchedulingFailureIsLoggedAndTheStartGoesOn) {
  auto options = ShellFixture::quiet_options();
  // Throws in the middle of the start-up. The help line and the automatic login checked below show
  // that the remaining steps still ran.
  options.schedule_checkpoint_cleanup = [] {
    throw velkor::platform::runtime::RuntimeError("no worker threads");
  };
  ShellFixture f(std::move(options));
  velkor::testing::LogCapture log;
  f.screen->start();
  EXPECT_NE(
      log.text().find("[ERROR] Failed to schedule checkpoint cleanup task: no worker threads"),
      std::string::npos)
      << log.text();
  EXPECT_TRUE(contains(f.screen_text(), "Enter /help for instructions."));
  EXPECT_TRUE(f.app->auto_login_task.has_value());
}

TEST(StartUp, BrokenProjectConfigurationIsShownAndLeftAlone) {
  ShellFixture f;
  // Written after the fixture is built and before the start, because it is the start that reads
  // it.
  std::filesystem::create_directories(".velkor");
  velkor::testing::TempProject::write(".velkor/config.json", "{not json");
  f.screen->start();
  auto rows = pane_rows(f);
  ASSERT_FALSE(rows.empty());
  // The error is the first row of the pane, above the welcome.
  EXPECT_EQ(
      rows.front().rfind("Error loading .velkor/config.json: Cannot read .velkor/config.json", 0),
      0u)
      << rows.front();
  // The line as one, however the pane wrapped it.
  std::string flat;
  // Turns line breaks into spaces and keeps one space of each run: "settings", a line break, two
  // spaces and "are" become "settings are". White space at the very beginning is dropped, as flat
  // is still empty then.
  for (const char c : f.screen_text())
    if (!((c == ' ' || c == '\n') && (flat.empty() || flat.back() == ' ')))
      flat += c == '\n' ? ' ' : c;
  EXPECT_TRUE(contains(flat, "; the default settings are used instead.")) << f.screen_text();
  // The app goes on with an empty object, while the broken file keeps its content, so the user can
  // still mend it.
  EXPECT_EQ(f.app->project_config, Json::object());
  EXPECT_TRUE(contains(f.screen_text(), "Enter /help for instructions."));
  EXPECT_EQ(velkor::testing::TempProject::read(".velkor/config.json"), "{not json");
}

// The start-up starts the goal-file run only for a non-empty "goal"; the run hands the file's
// text to the pipeline and, with "exit", ends the program with the outcome's status.
TEST(StartUp, StartsTheGoalFileRunOnlyForANonEmptyGoal) {
  // A row without a status expects the program to go on running; goals lists the texts that must
  // have reached the pipeline.
  struct Case {
    std::string name;
    std::optional<std::string> goal;  // "<file>": the goal file's path
    bool exit = false;
    std::vector<std::string> goals;  // the texts the pipeline was given
    std::optional<int> status;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"no goal", std::nullopt, true, {}, std::nullopt, ""},
      {"an empty goal", "", true, {}, std::nullopt, ""},
      {"a goal file", "<file>", false, {"Change the greeting"}, std::nullopt, ""},
      {"a goal file, exit",
       "<file>",
       true,
       {"Change the greeting"},
       0,
       "CLI goal completed successfully.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    const auto file = f.project->root() / "goal.txt";
    velkor::testing::TempProject::write(file, "Change the greeting");
    Json cli = Json::object();
    if (c.exit) cli["exit"] = true;
    // The path is known only once the row's project exists, so the table holds a mark for it. An
    // empty goal is passed on as it is, to show that it starts nothing even with "exit" set.
    if (c.goal) cli["goal"] = *c.goal == "<file>" ? file.string() : *c.goal;
    std::vector<std::string> goals;
    // Takes the pipeline's place while seam lives. It notes the text it was given and reports
    // success, from which the run derives status 0 and its outcome line.
    velkor::run_goal_file::detail::ScopedPipeline seam(
        [&goals](velkor::env::App& app, std::string text) -> runtime::Async<void> {
          goals.push_back(text);
          app.goal_status = "success";
          app.enable_input();
          // This statement makes the lambda a coroutine; without it the body would return no Async
          // value.
          co_return;
        });
    // The fixture's app was built without these command-line values and has to be replaced. The
    // old screen goes first, because it works on the old app, and the new one is built last on the
    // new app.
    f.screen.reset();
    f.app = std::make_unique<velkor::velkor::Velkor>(cli, ShellFixture::quiet_options());
    // The assignment above destroyed the app registered before, so the new one has to be
    // registered before anything asks for it.
    velkor::env::register_app(f.app.get());
    // Logged in already: the automatic login (no stored token) leaves the session alone.
    velkor::testing::set_user_id(*f.app, "user-1");
    velkor::testing::set_id_token(*f.app, "id-token");
    f.screen = std::make_unique<velkor::platform::tui::testing::Headless>(*f.app, 120, 40);
    velkor::testing::FdCapture capture;
    f.screen->start();
    f.screen->settle();
    // The file is read on a worker, and the exit gives the cancelled start-up jobs up to a second
    // of loop turns: wait for either, 10 s at most on a busy machine.
    const auto pending = [&] {
      // A row with a status waits for the program's end, the others for the expected number of
      // goals. With no goal expected there is nothing to wait for, and the settle above is all the
      // time the run gets.
      return c.status ? !f.screen->finished() : goals.size() < c.goals.size();
    };
    f.screen->advance_until([&] { return !pending(); }, 10);
    // Off the real terminal the outcome line is written at once.
    EXPECT_EQ(capture.stderr_text(), c.stderr_text);
    EXPECT_EQ(goals, c.goals);
    // Without a status the program must still be running, even when a goal has been worked
    // through.
    EXPECT_EQ(f.screen->finished(), c.status.has_value());
    EXPECT_EQ(f.app->exit_status(), c.status);
  }
}

// Standard-error lines off the real terminal go out at once; once an exit is requested, later
// lines queue behind the request's lines, for run_app to write after the terminal is restored.
TEST(StartUp, StandardErrorLines) {
  ShellFixture f;
  f.screen->start();
  f.screen->settle();
  std::string written;
  {
    // The captures live in blocks of their own, so that standard error is back in place before the
    // checks can print a failure.
    velkor::testing::FdCapture capture;
    f.app->write_stderr_line("first");
    // An empty line still writes its line break, which gives the second one in "first\n\n".
    f.app->write_stderr_line("");
    written = capture.stderr_text();
  }
  EXPECT_EQ(written, "first\n\n");
  EXPECT_TRUE(f.app->exit_lines().empty());
  {
    velkor::testing::FdCapture capture;
    // From here on nothing is written directly: the request's own line comes first in the queue
    // and "later" goes behind it.
    f.app->request_exit(1, {"the request's line"});
    f.app->write_stderr_line("later");
    written = capture.stderr_text();
  }
  EXPECT_EQ(written, "");
  EXPECT_EQ(f.app->exit_lines(), (std::vector<std::string>{"the request's line", "later"}));
  // Lets the requested exit run to its end before the fixture is taken down.
  f.screen->advance_until([&] { return f.screen->finished(); }, 3);
}

// ---- the abort's state table ----

enum class OnCancel { RETURN, RERAISE, RAISE };

// A goal or init task: waits until cancelled, then cleans up (awaiting again) and ends as told.
runtime::Async<void> work(std::vector<std::string>* trace, std::string name, OnCancel how) {
  // The handler only sets this flag, since co_await is not allowed inside a catch block.
  bool cancelled = false;
  try {
    co_await runtime::sleep(30);
  } catch (const runtime::Cancelled&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  co_await runtime::sleep(0.01);
  // Reached only after the clean-up's own await, so a name in the trace shows that the cancelled
  // task was given the time to finish. With two tasks the order of the names shows which clean-up
  // ended first.
  trace->push_back(name);
  if (how == OnCancel::RERAISE) throw runtime::Cancelled{};
  if (how == OnCancel::RAISE) throw velkor::platform::runtime::RuntimeError("boom in " + name);
}

// Each row puts the app into a state by setting its fields directly, presses Ctrl+R once and
// compares what is left. In chat mode the abort keeps the mode and leaves the goal task alone; in
// the other modes it cancels goal and init tasks and ends in command mode.
TEST(Abort, StateTable) {
  using M = InputMode;
  struct Case {
    std::string name;
    M mode;
    bool pending;
    bool disabled;
    // An empty value means that there is no such task; otherwise it says how the task ends once
    // its clean-up is over.
    std::optional<OnCancel> goal, init;
    bool goal_done_already;
    // afterwards
    M mode_after;
    bool reset_box;  // enabled and empty; otherwise left as it was
    // Looked at only in rows with a pending prompt.
    bool future_cancelled;
    bool nothing_line;
    std::vector<std::string> trace;
    std::string log_line;
  };
  constexpr bool Y = true, N = false;
  constexpr auto RET = OnCancel::RETURN, RERAISE = OnCancel::RERAISE, RAISE = OnCancel::RAISE;
  // Only a task that ends with an error of its own is logged. One that returns, or passes the
  // cancellation on, leaves no such line.
  const std::string goal_error =
      "[ERROR] Exception while awaiting cancelled current_goal_task in "
      "abort_process: boom in goal";
  const std::string init_error =
      "[ERROR] Exception while awaiting cancelled current_init_task in "
      "abort_process: boom in init";
  // clang-format off
  const std::vector<Case> cases = {
      // name; mode, prompt pending, box disabled, goal task, init task, goal already done;
      // afterwards: mode, box enabled and empty, prompt cancelled, "nothing" line, clean-ups, log
      {"chat waiting for a message",           M::CHAT,             Y, N, {},      {},    N, M::CHAT,    N, Y, N, {},               ""},
      {"chat producing an answer",             M::CHAT,             N, Y, RET,     {},    N, M::CHAT,    N, N, N, {},               ""},
      {"goal prompt",                          M::WAITING_FOR_GOAL, Y, N, {},      {},    N, M::COMMAND, Y, Y, N, {},               ""},
      {"text prompt",                          M::WAITING_FOR_TEXT, Y, N, {},      {},    N, M::COMMAND, Y, Y, N, {},               ""},
      {"choice inside a goal",                 M::PICKER,           Y, N, RERAISE, {},    N, M::COMMAND, Y, Y, N, {"goal"},         ""},
      {"goal ends normally",                   M::COMMAND,          N, Y, RET,     {},    N, M::COMMAND, Y, N, N, {"goal"},         ""},
      {"goal raises in its clean-up",          M::COMMAND,          N, Y, RAISE,   {},    N, M::COMMAND, Y, N, N, {"goal"},         goal_error},
      {"goal, then init",                      M::MULTI_LINE,       N, Y, RERAISE, RAISE, N, M::COMMAND, Y, N, N, {"goal", "init"}, init_error},
      {"command mode keeps a pending future",  M::COMMAND,          Y, N, {},      {},    N, M::COMMAND, N, N, Y, {},               ""},
      {"a finished goal counts for nothing",   M::COMMAND,          N, N, {},      {},    Y, M::COMMAND, N, N, Y, {},               ""},
      {"multi-line, nothing running",          M::MULTI_LINE,       N, N, {},      {},    N, M::COMMAND, Y, N, Y, {},               ""},
      {"a background command disabled the box", M::COMMAND,         N, Y, {},      {},    N, M::COMMAND, Y, N, Y, {},               ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    f.screen->start();
    std::vector<std::string> trace;
    if (c.goal) f.app->current_goal_task = runtime::spawn(work(&trace, "goal", *c.goal), "goal");
    if (c.init) f.app->current_init_task = runtime::spawn(work(&trace, "init", *c.init), "init");
    // Has nothing to await and is over after the settle below. The field stays set, so the abort
    // must look at the task's state and not just at its presence.
    if (c.goal_done_already)
      f.app->current_goal_task = runtime::spawn([]() -> runtime::Async<void> { co_return; }());
    // Lets the tasks reach their 30 s sleep, so that the cancellation meets them inside the try
    // block and the clean-up runs.
    f.screen->settle();
    // Stands for a prompt that waits for an answer, with no coroutine behind it; only the future's
    // own state is checked.
    if (c.pending) f.app->input_future.emplace();
    f.app->set_input_mode_for_test(c.mode);
    if (c.disabled) {
      f.app->disable_input("Busy");
      f.screen->settle();
    } else {
      f.app->input->set_text("typed");
    }
    // Compared later only if the box was enabled: the text of a busy box belongs to the spinner
    // and changes by itself.
    std::string box_before = f.app->input->text();
    // Opened just before the key, so that lines from the start-up cannot count as the abort's.
    velkor::testing::LogCapture log;
    f.screen->press("ctrl+r");
    // Covers the clean-ups, which take 0.01 s each, even when init's is awaited after goal's.
    f.screen->advance(0.1);
    f.screen->settle();
    std::string s = f.screen_text();
    EXPECT_TRUE(contains(s, "velkor has been reset, enter a command to continue."));
    EXPECT_EQ(contains(s, "No specific goal action was cancelled"), c.nothing_line);
    EXPECT_EQ(f.app->input_mode, c.mode_after);
    if (c.reset_box) {
      EXPECT_EQ(f.app->input->text(), "");
      EXPECT_FALSE(f.app->input->disabled());
    } else {
      EXPECT_EQ(f.app->input->disabled(), c.disabled);
      if (!c.disabled) EXPECT_EQ(f.app->input->text(), box_before);
    }
    // The future is still there after the abort, which cancels it or leaves it pending but does
    // not remove it.
    if (c.pending) EXPECT_EQ(f.app->input_future->cancelled(), c.future_cancelled);
    EXPECT_EQ(trace, c.trace);
    // The chat rows are left out, because there the task must go on; the block at the end of the
    // loop checks that.
    if (c.goal && c.mode != M::CHAT) EXPECT_TRUE(f.app->current_goal_task->done());
    if (c.log_line.empty()) {
      EXPECT_EQ(log.text().find("Exception while awaiting"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    }
    // The chat's answer goes on: its task is not cancelled.
    if (c.mode == M::CHAT && c.goal) {
      EXPECT_FALSE(f.app->current_goal_task->done());
      // The task holds a pointer to trace, which is destroyed at the end of this row. It is
      // cancelled here and given 0.05 s, more than its 0.01 s clean-up, so that it has written its
      // name while trace still exists.
      f.app->current_goal_task->cancel();
      f.screen->advance(0.05);
    }
  }
}

}  // namespace
