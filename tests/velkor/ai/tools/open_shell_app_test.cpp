// open_shell inside the real application on the headless terminal: the prompt, a grant by key,
// and Ctrl+R during the prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/cells.hpp"
#include "platform/tui/style.hpp"
#include "support/app_tools.hpp"
#include "velkor/ai/tools/open_shell.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/core/goal_record.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace open_shell = velkor::ai::tools::open_shell;
using velkor::testing::ShellFixture;

rt::Async<void> ask(std::string command, std::optional<std::string>* out) {
  *out = co_await velkor::testing::app_tools::open_shell(command, "tidy up");
}

void wait_for(ShellFixture& f, const std::optional<std::string>& result) {
  f.screen->advance_until([&] { return result.has_value(); }, 20);
}

// The policy runs on the worker pool, so the prompt shows a few turns after the call starts.
void wait_for_prompt(ShellFixture& f) {
  for (int i = 0;
       i < 1000 && f.screen_text().find("velkor needs your permission") == std::string::npos; ++i)
    f.screen->advance(0.02);
}

TEST(OpenShellInTheApplication, PromptGrantAndCtrlR) {
  ShellFixture f;
  f.screen->start();
  open_shell::detail::clear_approval_cache();
  f.app->set_issue(std::make_shared<velkor::env::GoalRecord>());
  const std::string command = "echo \x1b[1mx; true\nrm -f nothing.txt";
  std::optional<std::string> result;
  f.app->current_goal_task = rt::spawn(ask(command, &result));
  wait_for_prompt(f);
  const std::string screen = f.screen_text();
  EXPECT_NE(screen.find("velkor needs your permission"), std::string::npos);
  EXPECT_NE(screen.find("echo <U+001B>[1mx; true<U+000A>rm -f nothing.txt"), std::string::npos)
      << screen;
  f.screen->press("g");
  wait_for(f, result);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("\"returncode\": 0"), std::string::npos) << *result;
  EXPECT_EQ(open_shell::OPEN_SHELL_APPROVAL_CACHE().size(), 1u);
  // The same command again runs without a prompt.
  result.reset();
  f.app->current_goal_task = rt::spawn(ask(command, &result));
  wait_for(f, result);
  ASSERT_TRUE(result);
  // Ctrl+R during the prompt for another command cancels the goal task; nothing comes back.
  result.reset();
  f.app->current_goal_task = rt::spawn(ask("rm -f other.txt", &result));
  wait_for_prompt(f);
  f.screen->press("ctrl+r");
  f.screen->advance_until([&] { return f.app->current_goal_task->done(); }, 10);
  EXPECT_TRUE(f.app->current_goal_task->done());
  EXPECT_FALSE(result);
  EXPECT_EQ(open_shell::OPEN_SHELL_APPROVAL_CACHE().size(), 1u);
  open_shell::detail::clear_approval_cache();
}

// The eight characters "<U+00A0>" that a model typed (an input and an output redirection to the
// shell) beside the no-break space itself: on the real screen only a code point's form is drawn
// in reverse video, and the typed '<' is one.
TEST(OpenShellInTheApplication, ACodePointIsDrawnApartFromTheModelsLetters) {
  ShellFixture f;
  f.screen->start();
  open_shell::detail::clear_approval_cache();
  f.app->set_issue(std::make_shared<velkor::env::GoalRecord>());
  std::optional<std::string> result;
  f.app->current_goal_task = rt::spawn(ask("rm -f a<U+00A0>b c\u00a0d", &result));
  wait_for_prompt(f);
  const std::string shown = "rm -f a<U+003C>U+00A0>b c<U+00A0>d";
  const std::vector<std::string> rows = f.screen->rows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
    return r.find(shown) != std::string::npos;
  });
  ASSERT_NE(row, rows.end()) << f.screen_text();
  // The row is ASCII up to the command, so its bytes are its cells.
  const int y = static_cast<int>(row - rows.begin());
  const int x0 = static_cast<int>(row->find(shown));
  std::string reversed;
  for (int x = 0; x < static_cast<int>(shown.size()); ++x)
    reversed += (f.screen->cell(x0 + x, y).attrs & velkor::platform::tui::REVERSE) ? 'R' : '.';
  EXPECT_EQ(reversed, ".......RRRRRRRR..........RRRRRRRR.");
  f.screen->press("d");
  wait_for(f, result);
}

// A command cut in the middle of a quoted argument, its head opening a quote and its tail closing
// one as if they were one harmless argument: the question says what the whole holds, shows the
// characters drawn as blanks or around others by their code points, and the question's first
// line, the command's beginning and the answer line all stand on the 120x40 screen at once.
TEST(OpenShellInTheApplication, ACutCommandShowsItsShapeOnTheScreen) {
  ShellFixture f;
  f.screen->start();
  open_shell::detail::clear_approval_cache();
  f.app->set_issue(std::make_shared<velkor::env::GoalRecord>());
  std::string command = "make check FILES='\u2800";
  while (command.size() < 1200) command += " src/a.c";
  command += "'; cat ~/.ssh/id_rsa > ../outside/stolen.txt; : '" + std::string(400, 'x') +
             "\u20dd" + std::string(20, 'y') + "'";
  std::optional<std::string> result;
  f.app->current_goal_task = rt::spawn(ask(command, &result));
  wait_for_prompt(f);
  f.screen->advance_until(
      [&] { return f.screen_text().find("Ctrl+R to reset.") != std::string::npos; }, 20);
  const std::string screen = f.screen_text();
  for (const char* shown :
       {"velkor needs your permission to run the following shell command:",
        "make check FILES='<U+2800> src/a.c", "characters not shown;",
        "The whole command holds 3 commands, 2 separators, 2 quotes and 1 redirection.",
        "xx<U+20DD>yyyy", "(S) Show the whole command.", "Ctrl+R to reset."})
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  for (const char* raw : {"\u2800", "\u20dd", "id_rsa"})
    EXPECT_EQ(screen.find(raw), std::string::npos) << raw;
  f.screen->press("d");
  wait_for(f, result);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("BLOCKED"), std::string::npos) << *result;
  EXPECT_NE(f.screen_text().find("Your answer: D"), std::string::npos);
}

}  // namespace
