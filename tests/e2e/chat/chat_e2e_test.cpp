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

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"
#include "e2e/support/velkor_session.hpp"
#include "support/text_checks.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velkor::e2e::Backend;
using velkor::e2e::StartOptions;
using velkor::e2e::TmuxSession;
using velkor::e2e::velkor_bin;
using velkor::e2e::write_file;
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

struct ChatSession {
  // A user with `balance` dollars, signed in through the settings file, whose balance section
  // is `balance_settings` (YAML lines).
  explicit ChatSession(double balance,
                       const std::string& balance_settings = "  auto_charge: false\n")
      : backend(tmux.dir()) {
    const Json user =
        backend.control("POST", "users",
                        Json{{"email", "chat@b.test"}, {"billing", {{"balance", balance}}}}.dump());
    write_file(tmux.dir() / ".config/velkor/settings.yaml",
               "login:\n  auto: true\n  token: '" + user.at("refresh_token").get<std::string>() +
                   "'\nbalance:\n" + balance_settings);
    project = tmux.dir() / "project";
    write_initialised_project(project, "hello there\n");
    tmux.start({velkor_bin()}, backend.pane_in(project));
    tmux.wait_for_text("You've been successfully logged in as chat@b.test.", 30s);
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
  void enter(const std::string& text) { tmux.enter(text); }
  void submit(const std::string& text) { tmux.submit(text); }
  void open_chat() {
    const std::size_t before = count_of(tmux.capture(), PROMPT);
    enter("/chat");
    tmux.wait_for([&] { return count_of(tmux.capture(), PROMPT) > before; }, 30s,
                  "the chat prompt");
  }
  // Waits until `text` occurs more often than `before` times.
  void wait_more(const std::string& text, std::size_t before) {
    tmux.wait_for([&] { return count_of(tmux.capture(), text) > before; }, 30s, text);
  }
  std::size_t turns() { return backend.requests("functions.generic_proxy"); }
  // /help dispatches: the box is back in command mode.
  void help_works() {
    const std::size_t before = count_of(tmux.capture(), HELP_LINE);
    enter("/help");
    wait_more(HELP_LINE, before);
  }
  void quit() {
    tmux.send_keys({"C-q"});
    tmux.wait_dead(30s);
    EXPECT_EQ(tmux.exit_status(), "0");
  }
  TmuxSession tmux;
  Backend backend;
  fs::path project;
};

TEST(ChatE2E, MessagesDirectivesRefusalsAndTheEnd) {
  ChatSession s(50.0);
  s.lane("What is in hello.txt", {{"text", "It holds **one** greeting."}});
  s.open_chat();
  EXPECT_NE(s.tmux.capture().find(GREETING), std::string::npos);
  EXPECT_NE(s.tmux.capture(true).find("\x1b[32mStarting chat session."), std::string::npos);
  s.submit("What is in hello.txt?");
  s.tmux.wait_for_text("It holds one greeting.", 30s);  // Markdown: the bold marks are gone
  EXPECT_EQ(s.tmux.capture().find("**one**"), std::string::npos);
  EXPECT_NE(s.tmux.capture(true).find("\x1b[34mWhat is in hello.txt?"), std::string::npos)
      << s.tmux.capture(true);
  EXPECT_EQ(s.turns(), 1U);

  s.submit("#thinking(more)");
  s.tmux.wait_for_text("Thinking level set to: MORE", 30s);
  s.submit("/goal do x");
  s.tmux.wait_for_text(
      "Commands can only be run in command mode. Please exit chat mode using "
      "/end to run commands.",
      30s);
  EXPECT_EQ(s.turns(), 1U);  // neither the directive nor the command was sent

  s.submit("/END");
  s.tmux.wait_for_text(ENDED, 30s);
  s.help_works();
  s.quit();
}

TEST(ChatE2E, QuitEndsOnlyTheChatAndCtrlRLeavesTheReplyComing) {
  ChatSession s(50.0);
  s.open_chat();
  s.enter("/quit");
  s.tmux.wait_for_text(ENDED, 30s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.tmux.format("#{pane_dead}"), "0");

  // Ctrl+R while the chat waits: the reset line, then the ended line.
  s.open_chat();
  std::size_t ended = count_of(s.tmux.capture(), ENDED);
  s.tmux.send_keys({"C-r"});
  s.wait_more(ENDED, ended);
  const std::string screen = s.tmux.capture();
  EXPECT_LT(screen.rfind(RESET), screen.rfind(ENDED));

  // Ctrl+R during a delayed reply: the reset line, the reply still comes, the chat goes on.
  s.lane("Take your time", {{"text", "Worth the wait."}, {"delay_ms", 2000}});
  s.open_chat();
  const std::size_t resets = count_of(s.tmux.capture(), RESET);
  s.submit("Take your time");
  s.tmux.wait_for([&] { return s.turns() == 1; }, 30s, "the delayed request");
  s.tmux.send_keys({"C-r"});
  s.wait_more(RESET, resets);
  s.tmux.wait_for_text("Worth the wait.", 30s);
  ended = count_of(s.tmux.capture(), ENDED);
  s.enter("/exit");
  s.wait_more(ENDED, ended);
  s.help_works();
  s.quit();
}

TEST(ChatE2E, ALowBalanceRefusesAndABrokenSettingEndsTheChat) {
  {
    ChatSession s(0.0);
    s.open_chat();
    s.submit("hello");
    s.tmux.wait_for_text("Insufficient balance, unable to continue.", 30s);
    EXPECT_EQ(s.tmux.capture().find(ENDED), std::string::npos);
    EXPECT_EQ(s.turns(), 0U);
    s.help_works();
    s.quit();
  }
  ChatSession s(50.0, "  trigger_balance: abc\n");
  s.open_chat();
  s.submit("hello");
  s.tmux.wait_for_text(
      "An error occurred in the chat session: The balance setting 'trigger_balance' must be a "
      "number",
      30s);
  s.tmux.wait_for_text(ENDED, 30s);
  s.help_works();
  s.quit();
}

}  // namespace
