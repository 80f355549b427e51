// The command lists, the dispatcher (kinds, login gate, analytics through the emulator) and the
// input box's reading of every key by the input mode, on the headless terminal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/command_input.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/app/recorder.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/project_files.hpp"

namespace rt = velkor::platform::runtime;
namespace ci = velkor::command_input;
using velkor::enums::InputMode;
using velkor::testing::FakeApp;
using velkor::testing::ShellFixture;
using Json = nlohmann::ordered_json;

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The leading newline is part of what the dispatcher prints, so the dispatcher tests compare it
// whole. The key table looks for the words within the screen text and drops it with substr(1).
const std::string NOT_RECOGNISED = "\nCommand not recognised. Type '/help' for a list of commands.";

// Records the quit instead of ending anything.
struct QuitRecordingApp : FakeApp {
  std::vector<int> exits;
  void request_exit(int status, std::vector<std::string>) override { exits.push_back(status); }
};

TEST(CommandLists, ComeFromTheTable) {
  for (const auto& row : ci::dispatch_table()) {
    const std::string command(row.command);
    EXPECT_TRUE(ci::is_valid_command(command));
    EXPECT_TRUE(ci::is_single_line_command(command));
    EXPECT_EQ(ci::is_login_required(command), row.needs_login) << command;
  }
  // What the login column means: without a login such a command is refused and runs nothing.
  QuitRecordingApp app;
  velkor::testing::ScopedApp scoped(app);
  // The result is true although the command is refused: true says that the word is a known
  // command, not that it ran. Unknown words give false.
  EXPECT_TRUE(
      ci::dispatch_command(app, "/auto-charge", std::nullopt, std::vector<std::string>{"status"}));
  EXPECT_EQ(app.prints.back().text,
            "\nYou must be logged in before you can run the /auto-charge "
            "command. Log in using /login");
  // The refusal is the only output, so nothing of the command itself was printed.
  EXPECT_EQ(app.prints.size(), 1u);
  // The lookup is exact: upper case, a missing slash, surrounding spaces and the empty string all
  // fail. Trimming and lower-casing are left to the input box, whose key table has "  /HELP " run
  // /help. "/end" belongs to the chat mode and is no command.
  for (const char* word : {"/HELP", "/end", "help", " /help", "/help ", ""}) {
    EXPECT_FALSE(ci::is_valid_command(word)) << word;
    EXPECT_FALSE(ci::is_single_line_command(word)) << word;
    EXPECT_FALSE(ci::is_login_required(word)) << word;
  }
}

// Runs the dispatcher against the emulator, so that the analytics it sends can be read back.
// Sending happens in started tasks, so a test has to call drain() before events(), or the requests
// may not have arrived yet.
class Dispatch : public ::testing::Test {
 protected:
  // The tests compare the list of command events exactly, so requests left over from an earlier
  // test must be gone before the first dispatch.
  void SetUp() override {
    velkor::testing::reset_emulator();
    velkor::testing::export_emulator_env();
  }
  // Lets started tasks (commands, analytics) finish.
  static void drain(double seconds = 0.3) { rt::run_until_complete(rt::sleep(seconds)); }
  // Flattens each analytics request to one string: the name of its first event, plus "@" and the
  // user id if the payload has one. A /dev-rate sent for user u1 gives "vc_cmd_dev_rate@u1", and
  // without a user "vc_cmd_dev_rate". Payloads that are not objects are skipped.
  static std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& r : velkor::testing::emulator_requests("functions.analytics")) {
      const Json& p = r["payload"];
      if (!p.is_object()) continue;
      std::string name = p["events"][0]["name"];
      names.push_back(name + (p.contains("user_id") ? "@" + p["user_id"].get<std::string>() : ""));
    }
    return names;
  }
};

TEST_F(Dispatch, KindDecidesWhenTheCommandRuns) {
  velkor::testing::TempProject project;  // the settings commands read and write here
  QuitRecordingApp app;
  velkor::testing::ScopedApp scoped(app);
  // The ID token opens the login gate for the rows that need it; the user id is what appears after
  // "@" in the events.
  velkor::testing::set_id_token(app, "id");
  velkor::testing::set_user_id(app, "u1");
  velkor::testing::DispatchRecorder recorder;
  for (const auto& row : ci::dispatch_table()) {
    std::string command(row.command);
    // Emptied for each row, so that the counts below belong to this command alone.
    recorder.calls.clear();
    EXPECT_TRUE(ci::dispatch_command(app, command, std::nullopt, std::vector<std::string>{}));
    // At once: finished before dispatch returned; background: only after a loop turn.
    EXPECT_EQ(recorder.calls.size(), row.kind == ci::Kind::AT_ONCE ? 1u : 0u) << command;
    drain(0.01);
    // Holds for both kinds: a background command has run by now, and one that ran at once has not
    // run a second time. It is an ASSERT because calls[0] is read next.
    ASSERT_EQ(recorder.calls.size(), 1u) << command;
    EXPECT_EQ(recorder.calls[0].command, command);
    EXPECT_EQ(recorder.calls[0].kind, row.kind) << command;
  }
  // The short waits in the loop are meant for the commands; this longer one gives the analytics
  // requests time to arrive.
  drain();
  std::vector<std::string> expected;
  for (const auto& row : ci::dispatch_table()) {
    // Builds the event name from the command: "/auto-charge" loses its slash, the dash becomes an
    // underscore, and the result is "vc_cmd_auto_charge@u1".
    std::string word(row.command.substr(1));
    for (auto& ch : word)
      if (ch == '-') ch = '_';
    expected.push_back("vc_cmd_" + word + "@u1");
  }
  // The commands' own events (a failed checkout, for one) are not the dispatcher's.
  std::vector<std::string> got;
  for (const auto& e : events())
    if (e.rfind("vc_cmd_", 0) == 0) got.push_back(e);
  // The requests come from separate tasks and may arrive in another order than the table's.
  // Sorting removes the order but keeps duplicates, so an event sent twice still fails the
  // comparison.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(Dispatch, LoginGateAndUnknownCommands) {
  velkor::testing::TempProject project;
  QuitRecordingApp app;
  velkor::testing::ScopedApp scoped(app);
  velkor::testing::set_user_id(app, "u1");  // a user id without an ID token is no login
  for (const auto& row : ci::dispatch_table()) {
    if (!row.needs_login) continue;
    std::string command(row.command);
    // The comparison below is with the whole list of prints, so the refusal of the previous row
    // has to go first.
    app.prints.clear();
    EXPECT_TRUE(ci::dispatch_command(app, command));
    EXPECT_EQ(app.prints,
              (std::vector<FakeApp::Print>{{"\nYou must be logged in before you can run the " +
                                                command + " command. Log in using /login",
                                            "red"}}));
  }
  for (const char* word : {"/end", "/HELP", "hello"}) {
    app.prints.clear();
    // False here against true for a refused command above: this is how a caller tells an unknown
    // word from a known one that may not run.
    EXPECT_FALSE(ci::dispatch_command(app, word));
    EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{NOT_RECOGNISED, "red"}}));
  }
  // Not logged in: a command without the requirement runs and carries no user id.
  velkor::testing::set_user_id(app, std::nullopt);
  app.prints.clear();
  EXPECT_TRUE(ci::dispatch_command(app, "/payment-details"));
  EXPECT_TRUE(ci::dispatch_command(app, "/dev-rate"));
  drain();
  // The list covers the whole test, so it also shows that the commands refused in the loop above
  // sent no event. The name has no "@" part because the user id was cleared before this dispatch.
  EXPECT_EQ(events(), std::vector<std::string>{"vc_cmd_dev_rate"});
}

// ---- the mode-and-key table, row by row ----

enum class Pending { NONE, YES, CANCELLED };

// One row of the table: the state of the box before a key press, the key, and what must hold
// afterwards. The test sets up the first fields, presses the key once and compares the rest.
struct KeyCase {
  std::string name;
  InputMode mode;
  std::string text;
  // NONE means that nobody waits for input, YES that a future is open, and CANCELLED that the
  // future is still there but was given up. The last two must differ, because a check for the mere
  // presence of a future would deliver into a cancelled one.
  Pending pending;
  // ctrl+s, ctrl+j, ctrl+enter and ctrl+return all serve as submit keys; the rows share them out
  // instead of repeating each case four times.
  std::string key;
  // Text that could not be used stays for the user to correct, as with "/nope". A command that is
  // run or refused for want of a login empties the box, and an enter that submits nothing leaves a
  // newline at the end.
  std::string text_after;
  // Answering a text or goal prompt returns the box to COMMAND, while a chat stays in CHAT for the
  // next message.
  InputMode mode_after;
  // No value means that the future got no result, which differs from the empty string that a blank
  // answer delivers. Answers are trimmed at both ends but keep inner newlines and case; the chat
  // words sent by enter are lower-cased too, so " /END " arrives as "/end".
  std::optional<std::string> delivered;
  std::string printed;          // a line the pane shows afterwards; empty: no new line checked
  std::string dispatched = {};  // the command the dispatcher ran; empty: none
};

// The first row expects f2 to find no clipboard, so the variables that point to a display or to
// tmux are removed first. They stay removed for later tests in the same process.
TEST(InputBoxKeys, ModeAndKeyTable) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("TMUX");
  using M = InputMode;
  // Watch the picker rows when changing key handling: a key that is not offered still empties the
  // box but keeps the mode, and an offered key with no live future returns to COMMAND and delivers
  // nothing. In MULTI_LINE even a full command such as "/help" is neither run nor delivered from
  // here.
  const std::vector<KeyCase> cases = {
      {"f2 without a clipboard",
       M::COMMAND,
       "x",
       Pending::NONE,
       "f2",
       "x",
       M::COMMAND,
       {},
       "Clipboard functionality is not available."},
      {"picker key", M::PICKER, "abc", Pending::YES, "y", "", M::COMMAND, "y", ""},
      {"picker key in upper case", M::PICKER, "", Pending::YES, "N", "", M::COMMAND, "n", ""},
      {"picker other key", M::PICKER, "abc", Pending::YES, "x", "", M::PICKER, {}, ""},
      {"picker enter", M::PICKER, "abc", Pending::YES, "enter", "", M::PICKER, {}, ""},
      {"picker f2 is no paste", M::PICKER, "", Pending::YES, "f2", "", M::PICKER, {}, ""},
      {"picker ctrl+s", M::PICKER, "ab", Pending::YES, "ctrl+s", "", M::PICKER, {}, ""},
      {"picker up", M::PICKER, "ab", Pending::YES, "up", "", M::PICKER, {}, ""},
      {"picker without future", M::PICKER, "", Pending::NONE, "y", "", M::COMMAND, {}, ""},
      {"picker after the abort", M::PICKER, "", Pending::CANCELLED, "y", "", M::COMMAND, {}, ""},
      {"command enter",
       M::COMMAND,
       "/help goal x",
       Pending::NONE,
       "enter",
       "",
       M::COMMAND,
       {},
       "",
       "/help"},
      {"command enter upper case",
       M::COMMAND,
       "  /HELP ",
       Pending::NONE,
       "enter",
       "",
       M::COMMAND,
       {},
       "",
       "/help"},
      {"command enter unknown slash word",
       M::COMMAND,
       "/nope",
       Pending::NONE,
       "enter",
       "/nope",
       M::COMMAND,
       {},
       NOT_RECOGNISED.substr(1)},
      {"command enter plain text",
       M::COMMAND,
       "hello",
       Pending::NONE,
       "enter",
       "hello",
       M::COMMAND,
       {},
       NOT_RECOGNISED.substr(1)},
      {"command enter unknown on two lines",
       M::COMMAND,
       "/halp\n/help",
       Pending::NONE,
       "enter",
       "/halp\n/help",
       M::COMMAND,
       {},
       NOT_RECOGNISED.substr(1)},
      {"command enter blank", M::COMMAND, "  ", Pending::NONE, "enter", "  \n", M::COMMAND, {}, ""},
      {"command enter needs login",
       M::COMMAND,
       "/goal",
       Pending::NONE,
       "enter",
       "",
       M::COMMAND,
       {},
       "You must be logged in before you can run the /goal command. Log in using /login"},
      {"command submit blank",
       M::COMMAND,
       "   ",
       Pending::NONE,
       "ctrl+s",
       "   ",
       M::COMMAND,
       {},
       ""},
      {"command submit plain text",
       M::COMMAND,
       "hello",
       Pending::NONE,
       "ctrl+j",
       "hello",
       M::COMMAND,
       {},
       NOT_RECOGNISED.substr(1)},
      {"command submit unknown",
       M::COMMAND,
       "/nope\nmore",
       Pending::NONE,
       "ctrl+enter",
       "/nope\nmore",
       M::COMMAND,
       {},
       NOT_RECOGNISED.substr(1)},
      {"command submit lines",
       M::COMMAND,
       "/login\nsecond",
       Pending::NONE,
       "ctrl+return",
       "",
       M::COMMAND,
       {},
       "",
       "/login"},
      {"command up", M::COMMAND, "", Pending::NONE, "up", "", M::COMMAND, {}, ""},
      {"goal up, nothing saved",
       M::WAITING_FOR_GOAL,
       "",
       Pending::YES,
       "up",
       "",
       M::WAITING_FOR_GOAL,
       {},
       ""},
      {"goal up with text",
       M::WAITING_FOR_GOAL,
       "x",
       Pending::YES,
       "up",
       "x",
       M::WAITING_FOR_GOAL,
       {},
       ""},
      {"text enter",
       M::WAITING_FOR_TEXT,
       "a",
       Pending::YES,
       "enter",
       "a\n",
       M::WAITING_FOR_TEXT,
       {},
       ""},
      {"goal enter",
       M::WAITING_FOR_GOAL,
       "/help",
       Pending::YES,
       "enter",
       "/help\n",
       M::WAITING_FOR_GOAL,
       {},
       ""},
      {"text submit", M::WAITING_FOR_TEXT, "  An answer\nTwo ", Pending::YES, "ctrl+j", "",
       M::COMMAND, "An answer\nTwo", ""},
      {"text submit blank", M::WAITING_FOR_TEXT, "  ", Pending::YES, "ctrl+s", "", M::COMMAND, "",
       ""},
      {"goal submit", M::WAITING_FOR_GOAL, "/goal", Pending::YES, "ctrl+enter", "", M::COMMAND,
       "/goal", ""},
      {"text submit, no future",
       M::WAITING_FOR_TEXT,
       "kept",
       Pending::NONE,
       "ctrl+s",
       "kept",
       M::WAITING_FOR_TEXT,
       {},
       ""},
      {"text submit, cancelled",
       M::WAITING_FOR_TEXT,
       "kept",
       Pending::CANCELLED,
       "ctrl+s",
       "kept",
       M::WAITING_FOR_TEXT,
       {},
       ""},
      {"chat end word", M::CHAT, " /END ", Pending::YES, "enter", "", M::CHAT, "/end", ""},
      {"chat quit word is not dispatched", M::CHAT, "/quit", Pending::YES, "enter", "", M::CHAT,
       "/quit", ""},
      {"chat exit word", M::CHAT, "/exit", Pending::YES, "enter", "", M::CHAT, "/exit", ""},
      {"chat two lines", M::CHAT, "hi\n/end", Pending::YES, "enter", "hi\n/end\n", M::CHAT, {}, ""},
      {"chat other text", M::CHAT, "hello", Pending::YES, "enter", "hello\n", M::CHAT, {}, ""},
      {"chat end word, no future",
       M::CHAT,
       "/end",
       Pending::NONE,
       "enter",
       "/end\n",
       M::CHAT,
       {},
       ""},
      {"chat submit", M::CHAT, " Hello There ", Pending::YES, "ctrl+s", "", M::CHAT, "Hello There",
       ""},
      {"chat submit, no future", M::CHAT, "x", Pending::NONE, "ctrl+s", "x", M::CHAT, {}, ""},
      {"multi-line enter",
       M::MULTI_LINE,
       "/help",
       Pending::NONE,
       "enter",
       "/help\n",
       M::MULTI_LINE,
       {},
       ""},
      {"multi-line submit",
       M::MULTI_LINE,
       "/help",
       Pending::YES,
       "ctrl+s",
       "/help",
       M::MULTI_LINE,
       {},
       ""},
  };
  // Each row gets a new shell, so that printed lines, mode and future from one row cannot satisfy
  // or spoil the checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    f.screen->start();
    // Dispatching never starts a real command here (no sign-in from a unit test).
    velkor::testing::DispatchRecorder recorder(f.app->input);
    f.app->set_input_mode_for_test(c.mode);
    // The keys on offer are in lower case, so the row that presses "N" passes only if the key is
    // lower-cased before the comparison.
    f.app->picker_keys = {"y", "n"};
    if (c.pending != Pending::NONE) {
      f.app->input_future.emplace();
      if (c.pending == Pending::CANCELLED) f.app->input_future->cancel();
    }
    f.app->input->set_text(c.text);
    auto& lines = f.app->input->lines();
    // Puts the cursor behind the last character, where a typing user would have it, so that enter
    // turns "a" into "a\n" and not "\na". An empty box must still have one line, or lines.size() -
    // 1 would wrap around.
    f.app->input->set_cursor({lines.size() - 1, lines.back().size()});
    std::string before = f.screen_text();
    f.screen->press(c.key);
    f.screen->settle();
    EXPECT_EQ(f.app->input->text(), c.text_after);
    EXPECT_EQ(f.app->input_mode, c.mode_after);
    std::optional<std::string> delivered;
    // The result is read only from a future that is done and not cancelled, so rows without a
    // future, with an open one or with a cancelled one all compare as no value.
    if (f.app->input_future && f.app->input_future->done() && !f.app->input_future->cancelled())
      delivered = f.app->input_future->result();
    EXPECT_EQ(delivered, c.delivered);
    std::vector<std::string> ran;
    for (const auto& call : recorder.calls) ran.push_back(call.command);
    // Compares the full list, so a command run twice fails as well. The "/goal" row expects an
    // empty list: the login gate stops the command before its handler.
    EXPECT_EQ(ran, c.dispatched.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.dispatched});
    if (!c.printed.empty()) {
      EXPECT_TRUE(contains(f.screen_text(), c.printed)) << f.screen_text();
    } else {
      // Rows that expect no message still make sure that neither refusal text appeared, so a key
      // wrongly passed to the dispatcher is noticed even when the text in the box looks right.
      EXPECT_EQ(f.screen_text().find("command is not available"), std::string::npos);
      EXPECT_EQ(f.screen_text().find("not recognised"), std::string::npos);
    }
  }
}

TEST(InputBoxKeys, UpRecallsTheSavedGoalWithoutMovingTheCursor) {
  ShellFixture f;
  f.screen->start();
  velkor::utils::save_last_goal(*f.app, "fix the parser");
  f.app->set_input_mode_for_test(InputMode::WAITING_FOR_GOAL);
  f.screen->press("up");
  f.screen->settle();
  EXPECT_EQ(f.app->input->text(), "fix the parser");
  // The recalled text is 14 characters long, yet the cursor stays at the start instead of moving
  // behind it.
  EXPECT_EQ(f.app->input->cursor(), (velkor::platform::tui::Cursor{0, 0}));
  // Only with an empty box, and only in the goal prompt.
  f.app->set_input_mode_for_test(InputMode::WAITING_FOR_TEXT);
  // The box is emptied again so that only the mode differs from the first press. The goal is still
  // saved, so an empty box afterwards shows that the text prompt does not recall it.
  f.app->input->set_text("");
  f.screen->press("up");
  f.screen->settle();
  EXPECT_EQ(f.app->input->text(), "");
}

TEST(InputBoxKeys, FailingAtOnceCommandKeepsTheText) {
  // The command raises inside the key handler.
  ShellFixture f;
  f.screen->start();
  // The replacement acts on the shared command table and hands back the real handler, which has to
  // be kept and put back, or later tests would run the throwing one.
  ci::Handler real = ci::detail::replace_handler(
      "/dev-rate", ci::AtOnceHandler([](velkor::env::App&, ci::CommandArg) {
        throw rt::RuntimeError("the rate could not be read");
      }));
  f.app->input->set_text("/dev-rate 5");
  f.screen->press("enter");
  f.screen->settle();
  // Restored before the checks, so that the table is whole again however they turn out.
  ci::detail::replace_handler("/dev-rate", std::move(real));
  // A command that works empties the box, as the "/help goal x" row shows. After a failure the
  // line stays, with its argument, so that it can be sent again, and the exception ends as a
  // message in the pane instead of leaving the key handler.
  EXPECT_EQ(f.app->input->text(), "/dev-rate 5");
  EXPECT_TRUE(contains(f.screen_text(), "An error occurred while running /dev-rate: "))
      << f.screen_text();
}

}  // namespace
