// /chat in the real program in tmux against the emulator program: a signed-in user with a
// billing document, an initialised project, and scripted chat replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/support/velkor_session.hpp"
#include "support/text_checks.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velkor::e2e::store_login;
using velkor::e2e::VelkorSession;
using velkor::e2e::write_initialised_project;
using velkor::testing::count_of;
using namespace std::chrono_literals;

namespace {

const char* const ENDED = "Chat session ended.";
const char* const GREETING =
    "Starting chat session. Submit chat messages with Ctrl+S or Ctrl+Enter. Use /end or Ctrl+R "
    "to exit.";
const char* const PROMPT = "How can I help? (Press Ctrl+S or Ctrl+Enter to send)";
const char* const RESET = "velkor has been reset, enter a command to continue.";
const char* const HELP_LINE = "T&Cs are available at ";
const char* const CANCELLED = "Reply cancelled. Send another message, or /end to leave the chat.";

struct ChatSession : VelkorSession {
  // A user with `balance` dollars, signed in through the settings file, whose balance section
  // is `balance_settings` (YAML lines).
  explicit ChatSession(double balance,
                       const std::string& balance_settings = "  auto_charge: false\n") {
    const Json user = backend.add_user(balance, "chat@b.test");
    store_login(home, user.at("refresh_token"), "balance:\n" + balance_settings);
    write_initialised_project(project, "hello there\n");
    start();
    tmux().wait_for_text("You've been successfully logged in as chat@b.test.", 30s);
  }
  // A chat reply for turns whose message contains `prompt`.
  void lane(const std::string& prompt, const Json& step) {
    backend.control(
        "POST", "model-scripts",
        Json{{"proxy", "generic_proxy"},
             {"match", {{"kind", "tools"}, {"format", ""}, {"prompt_contains", prompt}}},
             {"steps", Json::array({step})}}
            .dump());
  }
  void open_chat() {
    const std::size_t before = count_of(tmux().capture(), PROMPT);
    enter("/chat");
    tmux().wait_for([&] { return count_of(tmux().capture(), PROMPT) > before; }, 30s,
                    "the chat prompt");
  }
  // Waits until `text` occurs more often than `before` times.
  void wait_more(const std::string& text, std::size_t before) {
    tmux().wait_for([&] { return count_of(tmux().capture(), text) > before; }, 30s, text);
  }
  std::size_t turns() { return backend.requests("functions.generic_proxy"); }
  // /help dispatches: the box is back in command mode.
  void help_works() {
    const std::size_t before = count_of(tmux().capture(), HELP_LINE);
    enter("/help");
    wait_more(HELP_LINE, before);
  }
  void quit() {
    tmux().send_keys({"C-q"});
    tmux().wait_dead(30s);
    EXPECT_EQ(tmux().exit_status(), "0");
  }
};

TEST(ChatE2E, MessagesDirectivesRefusalsAndTheEnd) {
  ChatSession s(50.0);
  s.lane("What is in hello.txt", {{"text", "It holds **one** greeting."}});
  s.open_chat();
  EXPECT_NE(s.tmux().capture().find(GREETING), std::string::npos);
  EXPECT_NE(s.tmux().capture(true).find("\x1b[32mStarting chat session."), std::string::npos);
  s.submit("What is in hello.txt?");
  s.tmux().wait_for_text("It holds one greeting.", 30s);  // Markdown: the bold marks are gone
  EXPECT_EQ(s.tmux().capture().find("**one**"), std::string::npos);
  EXPECT_NE(s.tmux().capture(true).find("\x1b[34mWhat is in hello.txt?"), std::string::npos)
      << s.tmux().capture(true);
  EXPECT_EQ(s.turns(), 1U);

  s.submit("#thinking(more)");
  s.tmux().wait_for_text("Thinking level set to: MORE", 30s);
  s.submit("/goal do x");
  s.tmux().wait_for_text(
      "Commands can only be run in command mode. Please exit chat mode using "
      "/end to run commands.",
      30s);
  EXPECT_EQ(s.turns(), 1U);  // neither the directive nor the command was sent

  s.submit("/END");
  s.tmux().wait_for_text(ENDED, 30s);
  s.help_works();
  s.quit();
}

TEST(ChatE2E, QuitEndsOnlyTheChatAndCtrlRCancelsTheReply) {
  ChatSession s(50.0);
  s.open_chat();
  s.enter("/quit");
  s.tmux().wait_for_text(ENDED, 30s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.tmux().format("#{pane_dead}"), "0");

  // Ctrl+R while the chat waits: the reset line, then the ended line.
  s.open_chat();
  std::size_t ended = count_of(s.tmux().capture(), ENDED);
  s.tmux().send_keys({"C-r"});
  s.wait_more(ENDED, ended);
  const std::string screen = s.tmux().capture();
  EXPECT_LT(screen.rfind(RESET), screen.rfind(ENDED));

  // Ctrl+R during a delayed reply: the reset line, the reply is cancelled, the chat goes on and
  // answers the next message.
  s.lane("Take your time", {{"text", "Worth the wait."}, {"delay_ms", 2000}});
  s.lane("And now", {{"text", "Right away."}});
  s.open_chat();
  const std::size_t resets = count_of(s.tmux().capture(), RESET);
  s.submit("Take your time");
  s.tmux().wait_for([&] { return s.turns() == 1; }, 30s, "the delayed request");
  s.tmux().send_keys({"C-r"});
  s.wait_more(RESET, resets);
  s.tmux().wait_for_text(CANCELLED, 30s);
  s.submit("And now");
  s.tmux().wait_for_text("Right away.", 30s);
  std::this_thread::sleep_for(2s);  // the cancelled reply's delay is over: it never shows
  EXPECT_EQ(s.tmux().capture().find("Worth the wait."), std::string::npos);
  ended = count_of(s.tmux().capture(), ENDED);
  s.enter("/exit");
  s.wait_more(ENDED, ended);
  s.help_works();
  s.quit();
}

// A stalled model proxy holds nobody: Ctrl+R cancels the reply, the chat takes the next message
// and /end still ends it.
TEST(ChatE2E, CtrlRFreesAStalledReply) {
  ChatSession s(50.0);
  s.backend.control(
      "POST", "script",
      Json{{"match", {{"route", "functions.generic_proxy"}}}, {"stall", true}, {"times", 1}}
          .dump());
  s.lane("After the stall", {{"text", "Still here."}});
  s.open_chat();
  s.submit("This one stalls");
  s.tmux().wait_for([&] { return s.turns() == 1; }, 30s, "the stalled request");
  s.tmux().wait_for_text("Thinking... ", 30s);
  s.tmux().send_keys({"C-r"});
  s.tmux().wait_for_text(CANCELLED, 30s);
  s.tmux().wait_for([&] { return s.tmux().capture().find("Thinking... ") == std::string::npos; },
                    30s, "the busy line gone");
  s.submit("After the stall");
  s.tmux().wait_for_text("Still here.", 30s);
  // The cancelled message was not kept: the second request holds only the new one.
  const Json records = s.backend.records("functions.generic_proxy");
  ASSERT_EQ(records.size(), 2U);
  const std::string second = records[1].at("payload").at("call_params").at("messages").dump();
  EXPECT_EQ(second.find("This one stalls"), std::string::npos);
  const std::size_t ended = count_of(s.tmux().capture(), ENDED);
  s.enter("/end");
  s.wait_more(ENDED, ended);
  s.help_works();
  s.quit();
}

// With the backend gone, a chat message is neither lost nor called a low balance: the gate says
// why, and the message waits in the box, the chat still open.
TEST(ChatE2E, AStoppedBackendKeepsTheMessage) {
  ChatSession s(50.0);
  s.open_chat();
  s.backend.process.stop();
  s.submit("Are you there?");
  s.tmux().wait_for_text("Could not check your balance: ", 30s);
  s.tmux().wait_for_text("Try again, or check your connection.", 30s);
  EXPECT_EQ(s.tmux().capture().find("Insufficient balance"), std::string::npos);
  // The message is back in the box (below the last line of the pane), and the chat goes on.
  s.tmux().wait_for(
      [&] {
        const std::string screen = s.tmux().capture();
        return count_of(screen, "Are you there?") >= 2;
      },
      30s, "the message back in the box");
  const std::size_t ended = count_of(s.tmux().capture(), ENDED);
  s.tmux().send_keys({"C-u"});
  s.enter("/end");
  s.wait_more(ENDED, ended);
  s.quit();
}

// A failed reply names its cause and hands the message back to the box: Ctrl+S sends it again,
// and the conversation holds it once. With the backend gone during a reply, the same.
TEST(ChatE2E, AFailedReplyNamesItsCauseAndKeepsTheMessage) {
  ChatSession s(50.0);
  const char* const apology = "Sorry, I couldn't generate a response. Please try again.";
  s.backend.control(
      "POST", "model-scripts",
      Json{{"proxy", "generic_proxy"},
           {"match", {{"kind", "tools"}, {"format", ""}, {"prompt_contains", "Twice"}}},
           {"steps", {{{"text", ""}}, {{"text", "Said at last."}}}}}
          .dump());
  s.open_chat();
  s.submit("Twice please");
  s.tmux().wait_for_text("Cause: the model's reply was empty", 30s);
  EXPECT_NE(s.tmux().capture().find(apology), std::string::npos);
  s.tmux().wait_for([&] { return count_of(s.tmux().capture(), "Twice please") >= 2; }, 30s,
                    "the message back in the box");
  s.tmux().send_keys({"C-s"});
  s.tmux().wait_for_text("Said at last.", 30s);
  const Json records = s.backend.records("functions.generic_proxy");
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(
      count_of(records[1].at("payload").at("call_params").at("messages").dump(), "Twice please"),
      1U);

  s.backend.control(
      "POST", "script",
      Json{{"match", {{"route", "functions.generic_proxy"}}}, {"stall", true}, {"times", 1}}
          .dump());
  const std::size_t causes = count_of(s.tmux().capture(), "Cause: ");
  s.submit("Still there?");
  s.tmux().wait_for([&] { return s.turns() == 3; }, 30s, "the stalled request");
  s.backend.process.stop();
  s.wait_more("Cause: ", causes);
  s.tmux().wait_for([&] { return count_of(s.tmux().capture(), "Still there?") >= 2; }, 30s,
                    "the message back in the box");
  const std::size_t ended = count_of(s.tmux().capture(), ENDED);
  s.tmux().send_keys({"C-u"});
  s.enter("/end");
  s.wait_more(ENDED, ended);
  s.quit();
}

TEST(ChatE2E, ALowBalanceRefusesAndABrokenSettingEndsTheChat) {
  {
    ChatSession s(0.0);
    s.open_chat();
    s.submit("hello");
    s.tmux().wait_for_text("Insufficient balance, unable to continue.", 30s);
    EXPECT_EQ(s.tmux().capture().find(ENDED), std::string::npos);
    EXPECT_EQ(s.turns(), 0U);
    // The message waits in the command box; cleared, the box takes commands again.
    s.tmux().wait_for([&] { return count_of(s.tmux().capture(), "hello") >= 2; }, 30s,
                      "the message back in the box");
    s.tmux().send_keys({"C-u"});
    s.help_works();
    s.quit();
  }
  ChatSession s(50.0, "  trigger_balance: abc\n");
  s.open_chat();
  s.submit("hello");
  s.tmux().wait_for_text(
      "An error occurred in the chat session: The balance setting 'trigger_balance' must be a "
      "number",
      30s);
  s.tmux().wait_for_text(ENDED, 30s);
  s.help_works();
  s.quit();
}

}  // namespace
