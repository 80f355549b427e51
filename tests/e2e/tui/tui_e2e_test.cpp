#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/support/tmux_harness.hpp"
#include "support/tui_demo.hpp"

using velkor::e2e::TmuxSession;

namespace {

// Flags of a dead pane. tmux hides the cursor itself when it writes its "Pane is dead" line, so
// cursor_flag is checked while a shell still owns the pane (ShellFindsItsTerminalAsItWas).
void expect_restored(TmuxSession& s) {
  EXPECT_EQ(s.format("#{alternate_on}"), "0");
  EXPECT_EQ(s.format("#{mouse_sgr_flag}"), "0");
  EXPECT_EQ(s.format("#{wrap_flag}"), "1");
}

TEST(TuiE2E, LayoutColoursAndKeys) {
  TmuxSession s;
  s.start({velkor::testing::tui_demo_path()});
  s.wait_for_text("ready");
  std::string esc = s.capture(true);
  EXPECT_NE(esc.find("48;2;63;63;63"), std::string::npos);
  EXPECT_NE(esc.find("48;2;47;47;47"), std::string::npos);
  s.send_keys({"a"});
  s.wait_for_text("box: a");
  EXPECT_EQ(s.capture().find("app: a"), std::string::npos);
  s.send_keys({"Enter", "Up", "F2", "C-s", "C-j", "C-r", "C-Enter"});
  s.wait_for_text("app: ctrl+enter");
  std::string screen = s.capture();
  for (const char* k : {"enter", "up", "f2", "ctrl+s", "ctrl+j", "ctrl+r", "ctrl+enter"})
    EXPECT_NE(screen.find(std::string("box: ") + k), std::string::npos) << k;
  for (const char* k : {"f2", "ctrl+s", "ctrl+j", "ctrl+r", "ctrl+enter"})
    EXPECT_NE(screen.find(std::string("app: ") + k), std::string::npos) << k;
  EXPECT_EQ(screen.find("app: enter"), std::string::npos);
  EXPECT_EQ(screen.find("app: up"), std::string::npos);
  s.send_bytes("\x1b[27;5;13~");
  s.wait_for([&] { return velkor::testing::count(s.capture(), "box: ctrl+enter") == 2; },
             std::chrono::seconds(5), "a second ctrl+enter");
  // Busy: the text dims to #9f9f9f and every key goes to the application only.
  s.send_keys({"F5"});
  s.wait_for([&] { return s.capture(true).find("38;2;159;159;159") != std::string::npos; },
             std::chrono::seconds(5), "the busy colour");
  s.send_keys({"x"});
  s.wait_for_text("app: x");
  EXPECT_EQ(s.capture().find("box: x"), std::string::npos);
}

TEST(TuiE2E, BoxGrowsToTenRowsInATwelveRowBand) {
  TmuxSession s;
  s.start({velkor::testing::tui_demo_path()});
  s.wait_for_text("ready");
  for (int i = 0; i < 12; ++i) {
    s.send_text("l" + std::to_string(i));
    if (i < 11) s.send_keys({"Enter"});
  }
  s.wait_for_text("l11");
  std::string esc = s.capture(true);
  std::istringstream lines(esc);
  std::string line;
  int box = 0, first_box = -1, y = 0;
  for (; std::getline(lines, line); ++y) {
    if (line.find("48;2;47;47;47") != std::string::npos &&
        line.find("48;2;63;63;63") != std::string::npos) {
      if (first_box < 0) first_box = y;
      ++box;
    }
  }
  // 24 rows: the log's 12, then the band's 12 (padding, the box's 10 rows, padding).
  EXPECT_EQ(box, 10);
  EXPECT_EQ(first_box, 13);
}

TEST(TuiE2E, PasteIsOneInsertion) {
  TmuxSession s;
  s.start({velkor::testing::tui_demo_path()});
  s.wait_for_text("ready");
  s.paste("one\ntwo\nthree");
  s.wait_for_text("paste: 3 lines");
  std::string screen = s.capture();
  EXPECT_EQ(screen.find("enter"), std::string::npos);
  EXPECT_NE(screen.find(" three"), std::string::npos);
}

TEST(TuiE2E, WrapResizeAndWideCharacters) {
  TmuxSession s;
  s.start({velkor::testing::tui_demo_path()});
  s.wait_for_text("ready");
  s.send_text(std::string(100, 'w'));
  s.send_keys({"Enter"});
  s.wait_for_text("box: enter");
  s.resize(50, 24);
  s.wait_for([&] { return s.format("#{window_width}") == "50"; }, std::chrono::seconds(5),
             "the resize");
  s.send_text("中\xf0\x9f\xa4\x98x");
  s.wait_for_text("box: x");
  std::string screen = s.capture();
  // The box row: one padding cell, then 中 (2) and U+1F918 (2): x at column 5.
  std::istringstream lines(screen);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    auto p = line.find("中");
    if (p == std::string::npos || line.find("box") != std::string::npos) continue;
    found = true;
    EXPECT_EQ(line.substr(p + 3, 4), "\xf0\x9f\xa4\x98");
    EXPECT_EQ(line[p + 7], 'x');
  }
  EXPECT_TRUE(found) << screen;
}

TEST(TuiE2E, ControlTextIsShownNotInterpreted) {
  TmuxSession s;
  s.start({velkor::testing::tui_demo_path()});
  s.wait_for_text("ready");
  std::string title = s.format("#{pane_title}");
  s.send_keys({"F7"});
  s.wait_for_text("␛]2;pwned");
  EXPECT_EQ(s.format("#{pane_title}"), title);
}

struct ExitCase {
  std::string how, status;
};

// The demo's process: the pane's own, or the child of a wrapping shell.
int demo_pid(TmuxSession& s) {
  int pane = s.pane_pid();
  std::ifstream children("/proc/" + std::to_string(pane) + "/task/" + std::to_string(pane) +
                         "/children");
  int child = 0;
  if (children >> child) return child;
  return pane;
}

void end_demo(TmuxSession& s, const std::string& how) {
  if (how == "TERM")
    kill(demo_pid(s), SIGTERM);
  else if (how == "SEGV")
    kill(demo_pid(s), SIGSEGV);
  else
    s.send_keys({how});
}

TEST(TuiE2E, EveryExitRestoresTheTerminal) {
  // As the pane's own program: the status tmux reports. tmux sometimes leaves the dead program
  // unreaped for seconds, so this allows it longer.
  const std::vector<ExitCase> cases = {
      {"C-q", "0"}, {"TERM", "143"}, {"SEGV", "failure"}, {"F9", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TmuxSession s;
    s.start({velkor::testing::tui_demo_path()});
    s.wait_for_text("ready");
    end_demo(s, c.how);
    s.wait_dead(std::chrono::seconds(15));
    // A SEGV ends in a failure: the default action, or a sanitizer's report and exit status.
    if (c.status == "failure") {
      EXPECT_NE(s.exit_status(), "0");
    } else {
      EXPECT_EQ(s.exit_status(), c.status);
    }
    expect_restored(s);
  }
}

TEST(TuiE2E, EveryExitLeavesTheShellATerminal) {
  // Under a shell, which reports the status itself and keeps the pane alive, so the cursor flag
  // is the program's and not tmux's "Pane is dead" line.
  const std::vector<ExitCase> cases = {
      {"C-q", "0"}, {"TERM", "143"}, {"SEGV", "failure"}, {"F9", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TmuxSession s;
    s.start({"sh", "-c", "\"$0\"; echo \"exit=$?\"; exec sleep 100000",
             velkor::testing::tui_demo_path()});
    s.wait_for_text("ready");
    end_demo(s, c.how);
    if (c.status == "failure") {
      s.wait_for_text("exit=", std::chrono::seconds(15));
      EXPECT_EQ(s.capture().find("exit=0"), std::string::npos);
    } else {
      s.wait_for_text("exit=" + c.status);
    }
    EXPECT_EQ(s.format("#{cursor_flag}"), "1");
    expect_restored(s);
    if (c.how == "F9") EXPECT_NE(s.capture().find("demo handler failed on F9"), std::string::npos);
  }
}

TEST(TuiE2E, ShellFindsItsTerminalAsItWas) {
  TmuxSession s;
  s.start({"sh", "-c", velkor::testing::tui_demo_path() + "; stty -a; cat -v"});
  s.wait_for_text("ready");
  s.send_keys({"C-q"});
  s.wait_for_text("speed");
  EXPECT_EQ(s.format("#{cursor_flag}"), "1");
  EXPECT_EQ(s.format("#{alternate_on}"), "0");
  EXPECT_EQ(s.format("#{mouse_sgr_flag}"), "0");
  EXPECT_EQ(s.format("#{wrap_flag}"), "1");
  std::string screen = s.capture();
  for (const char* flag : {" icanon", " echo ", " icrnl", " ixon"})
    EXPECT_NE(screen.find(flag), std::string::npos) << flag << "\n" << screen;
  s.paste("pasted");
  s.wait_for_text("pasted");
  EXPECT_EQ(s.capture().find("[200~"), std::string::npos);
}

}  // namespace
