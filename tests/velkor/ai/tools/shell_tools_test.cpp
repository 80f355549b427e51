// safe_shell and open_shell with real /bin/sh children on the real loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"
#include "platform/vcs/vcs.hpp"
#include "support/app_tools.hpp"
#include "support/approved_commands.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/tools/open_shell.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace text = velkor::platform::text;
namespace open_shell = velkor::ai::tools::open_shell;
using velkor::ai::tools::safe_shell::Json;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::safe_shell;

Json run_safe(Json command) {
  return text::loads(rt::run_until_complete(safe_shell(std::move(command))));
}
Json run_open(Json command, Json reason = "why") {
  return text::loads(rt::run_until_complete(
      velkor::testing::app_tools::open_shell(std::move(command), std::move(reason))));
}
std::string err(const Json& r) {
  return r["stderr"].get<std::string>();
}
// What an entry of the output pane reads, a styled one as its plain text.
std::string entry_text(const FakeApp::Entry& e) {
  return e.styled ? e.styled->plain() : e.text;
}
// Every entry as a plain print, a styled one (a line with a code point) in the style "(styled)".
std::vector<FakeApp::Print> entry_prints(const FakeApp& app) {
  std::vector<FakeApp::Print> out;
  for (const auto& e : app.entries) out.push_back({entry_text(e), e.styled ? "(styled)" : e.style});
  return out;
}

struct ShellProject : ToolProject {
  ShellProject() {
    write("a.txt", "hello\n");
    app.project_config = Json::parse(
        R"({"testing": {"command": "echo test"}, "linting": {"check": "printf lint", "fix": ""}, "building": {"command": "true build"}})");
    approve();
  }
  // The configuration's commands approved, as the user who set them would have.
  void approve() const {
    velkor::testing::approve_project_commands(std::getenv("HOME"), app.project_root,
                                              *app.project_config);
  }
};

TEST(SafeShell, RunsWhatThePolicyAllows) {
  ShellProject p;
  LogCapture log;
  auto r = run_safe("  cat a.txt | wc -l ");
  EXPECT_EQ(r["command"], "cat a.txt | wc -l");
  EXPECT_EQ(text::strip(r["stdout"].get<std::string>()), "1");
  EXPECT_EQ(r["returncode"], 0);
  EXPECT_NE(log.text().find("[INFO] [TOOL] safe_shell('  cat a.txt | wc -l ')"), std::string::npos);
  EXPECT_EQ(run_safe("echo test --verbose")["stdout"], "test --verbose\n");
  EXPECT_EQ(run_safe("printf lint")["stdout"], "lint");
  r = run_safe("   ");
  EXPECT_EQ(r["command"], "");
  EXPECT_EQ(err(r), "Empty command received.");
  EXPECT_EQ(r["returncode"], nullptr);
  EXPECT_EQ(r["error"], true);
  EXPECT_TRUE(err(run_safe("ls > out.txt")).starts_with("BLOCKED: Output redirection"));
  EXPECT_TRUE(err(run_safe("echo '>'")).starts_with("BLOCKED: Output redirection"));
  EXPECT_TRUE(err(run_safe("ls|wc")).starts_with("BLOCKED: Command 'ls|wc' is not authorised."));
  EXPECT_TRUE(err(run_safe("rm a.txt"))
                  .starts_with("BLOCKED: Command 'rm' is not authorised. Only the following "
                               "commands are allowed: grep, "
                               "egrep, fgrep,"));
  EXPECT_TRUE(err(run_safe("echo test ; rm a.txt")).starts_with("BLOCKED: Command 'rm'"));
  EXPECT_TRUE(err(run_safe("find . -exec rm {} ;")).starts_with("BLOCKED: "));
  EXPECT_TRUE(err(run_safe("sed -i s/a/b/ a.txt")).starts_with("BLOCKED: "));
  for (const char* c : {"env", "printenv HOME", "cat /proc/self/environ"})
    EXPECT_TRUE(err(run_safe(c)).starts_with("BLOCKED: ")) << c;
  EXPECT_EQ(err(run_safe("echo 'open")), "Error running the command");
  EXPECT_EQ(err(run_safe(5)), "Error running the command");
  EXPECT_NE(
      log.text().find("[ERROR] Error executing shell command 'echo 'open': No closing quotation"),
      std::string::npos);
  EXPECT_EQ(p.read("a.txt"), "hello\n");
}

TEST(SafeShell, CancellationPassesThrough) {
  ShellProject p;
  const auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(safe_shell("tail -f a.txt"));
    co_await rt::sleep(0.3);
    task.cancel();
    try {
      co_await task.join();
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(OpenShell, TheDecisionTable) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  // Allowed: no prompt, no grant.
  EXPECT_EQ(run_open("echo hi")["stdout"], "hi\n");
  EXPECT_TRUE(p.app.prints.empty());
  EXPECT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().empty());
  // Refused by the policy: the prompt, then (D) tells that the user declined, and the policy's
  // message.
  p.app.choices = {"d"};
  auto r = run_open(" rm  nothing.txt ", "clean\x1b[2J up\nnow");
  EXPECT_TRUE(
      err(r).starts_with("BLOCKED: The user declined to run the command. It needed the "
                         "user's permission because: Command 'rm' is not authorised. Only "
                         "the following commands are allowed: "))
      << err(r);
  const std::vector<FakeApp::Print> prompt = {
      {"\nvelkor needs your permission to run the following shell command:", "white"},
      {"\nrm  nothing.txt", "blue"},
      {"\nReason: clean<U+001B>[2J up<U+000A>now", "(styled)"},
      {"\nGrant permission?", "default"},
      {"  (Y) Yolo, allow all commands this session.", "green"},
      {"  (G) Grant, just for this session.", "yellow"},
      {"  (D) Deny, do not run the command.", "red"},
      {"\nCtrl+R to reset.", "white"},
      {"\nYour answer: D", "default"},
  };
  EXPECT_EQ(entry_prints(p.app), prompt);
  EXPECT_EQ(p.app.choice_keys.back(), (std::vector<std::string>{"g", "d", "y"}));
  EXPECT_EQ(p.app.busy_messages, (std::vector<std::string>{"Continuing"}));
  // (G): runs, and the same stripped text runs later without a prompt, also in full-auto; the
  // same words spaced otherwise are another command.
  p.app.prints.clear();
  p.app.choices = {"g"};
  EXPECT_EQ(run_open("env  -u HOME true")["returncode"], 0);
  EXPECT_EQ(p.app.prints.size(), 9u);
  EXPECT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().contains("env  -u HOME true"));
  p.app.prints.clear();
  p.record->full_auto = true;
  EXPECT_EQ(run_open(" env  -u HOME true ")["returncode"], 0);
  EXPECT_TRUE(p.app.prints.empty());
  EXPECT_TRUE(err(run_open("env -u HOME   true")).starts_with("BLOCKED: "));
  // Full-auto: refused at once, nothing printed.
  EXPECT_TRUE(err(run_open("rm x")).starts_with("BLOCKED: Command 'rm'"));
  EXPECT_TRUE(p.app.prints.empty());
  // Yolo first, even with full-auto; a blank command is still refused.
  p.record->yolo = true;
  EXPECT_EQ(run_open("printf '%s' a > /dev/null; echo ran")["stdout"], "ran\n");
  EXPECT_EQ(err(run_open("  ")), "Empty command received.");
  EXPECT_EQ(err(run_open("echo 'x")), "Error running the command");
  EXPECT_EQ(err(run_open(5)), "Error running the command");
  EXPECT_TRUE(p.app.prints.empty());
  p.record->yolo = false;
  p.record->full_auto = false;
  // (Y): yolo for the rest of the goal, with its line.
  p.app.choices = {"y"};
  EXPECT_EQ(run_open("rm -f nothing.txt")["returncode"], 0);
  EXPECT_TRUE(p.record->yolo);
  EXPECT_EQ(p.app.prints.back(),
            (FakeApp::Print{"\nYOLO mode enabled for this session. All commands will be allowed.",
                            "yellow"}));
  open_shell::detail::clear_approval_cache();
}

TEST(OpenShell, AGrantIsTheCommandTheUserSaw) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  const std::filesystem::path marker = p.outside / "deployed";
  p.write("scripts/deploy.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
  p.app.choices = {"g"};
  EXPECT_EQ(run_open("chmod +x scripts/deploy.sh")["returncode"], 0);
  EXPECT_EQ(p.app.choice_keys.size(), 1u);
  // The same words with a line break: the shell runs the script as a command of its own, so the
  // user is asked again, and a denial runs nothing.
  for (const char* other : {"chmod +x\nscripts/deploy.sh", "chmod +x;scripts/deploy.sh",
                            "chmod  +x scripts/deploy.sh"}) {
    SCOPED_TRACE(other);
    p.app.choices = {"d"};
    const auto keys = p.app.choice_keys.size();
    const Json r = run_open(other);
    EXPECT_TRUE(err(r).starts_with("BLOCKED: ")) << r.dump();
    EXPECT_EQ(p.app.choice_keys.size(), keys + 1);
    EXPECT_EQ(r["command"], other);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(open_shell::OPEN_SHELL_APPROVAL_CACHE(),
            (std::set<std::string>{"chmod +x scripts/deploy.sh"}));
  open_shell::detail::clear_approval_cache();
}

TEST(SafeShell, RunsThePolicysReadingAndReportsTheModelsCommand) {
  ShellProject p;
  p.write("b.txt", "bee\n");
  p.write("it's.txt", "quote\n");
  const Json r = run_safe("cat *.txt");
  EXPECT_EQ(r["command"], "cat *.txt");
  EXPECT_EQ(r["stdout"], "hello\nbee\nquote\n");
  EXPECT_EQ(run_safe("cat it\\'s.txt | wc -l")["stdout"].get<std::string>().find('1'), 0u);
  // A wildcard that matched nothing is the word itself, not an empty list.
  EXPECT_NE(err(run_safe("cat none*")).find("none*"), std::string::npos);
  // Braces and a '^' bracket are the policy's reading under every shell.
  EXPECT_EQ(run_safe("echo {a,b} [^a].txt")["stdout"], "{a,b} b.txt\n");
}

TEST(OpenShell, CtrlRAndNoGoalRecord) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  p.app.choices = {"cancel"};
  EXPECT_THROW(run_open("rm x"), rt::Cancelled);
  EXPECT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().empty());
  EXPECT_FALSE(p.record->yolo);
  p.app.set_issue(nullptr);
  p.app.choices = {"y"};
  EXPECT_EQ(err(run_open("rm -f x")), "Error running the command");
  p.app.choices = {"d"};
  EXPECT_TRUE(err(run_open("env")).starts_with("BLOCKED: "));
  // Control characters of the command are shown by their code points, and a line break with
  // the command's shape.
  p.app.entries.clear();
  p.app.choices = {"d"};
  run_open("ls\nrm -rf ~", "\u202eexe.txt");
  ASSERT_EQ(p.app.entries.size(), 10u);
  EXPECT_EQ(entry_text(p.app.entries[1]), "\nls<U+000A>rm -rf ~");
  EXPECT_EQ(entry_text(p.app.entries[2]),
            "The command holds 2 commands, 1 separator, 0 quotes and 0 redirections.");
  EXPECT_EQ(entry_text(p.app.entries[3]), "\nReason: <U+202E>exe.txt");
  // Every control of every kind, in both the command and the reason.
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += "\x7f\u0085\u009b\u061c\u200e\u200f\u202a\u202d\u2066\u2069";
  p.app.entries.clear();
  p.app.choices = {"d"};
  run_open("rm " + controls, controls);
  ASSERT_EQ(p.app.entries.size(), 10u);
  for (const auto& entry : p.app.entries) {
    const std::string text = entry_text(entry);
    const std::string line = text.starts_with("\n") ? text.substr(1) : text;
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << text;
    for (const char* hidden : {"\xc2\x85", "\xc2\x9b", "\u061c", "\u200e", "\u200f", "\u202a",
                               "\u202d", "\u2066", "\u2069"})
      EXPECT_EQ(line.find(hidden), std::string::npos) << text;
  }
  EXPECT_NE(entry_text(p.app.entries[1]).find("<U+0001><U+0002>"), std::string::npos);
  EXPECT_NE(entry_text(p.app.entries[1]).find("<U+0085><U+009B><U+061C>"), std::string::npos);
  EXPECT_NE(entry_text(p.app.entries[3]).find("<U+0001><U+0002>"), std::string::npos);
}

TEST(OpenShell, ALongCommandIsShownByItsEndsAndWholeOnRequest) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  // Nearly 2,000 characters that the policy refuses, with an override inside its beginning.
  std::string command = "rm -f \u202eexe.txt";
  while (command.size() < 1960) command += " tests/unit/aaaa.c";
  command += " && true";
  const std::size_t length = text::length(command);
  p.app.choices = {"s", "d"};
  const auto r = run_open(command, std::string(1000, 'r'));
  EXPECT_TRUE(
      err(r).starts_with("BLOCKED: The user declined to run the command. It needed the "
                         "user's permission because: Command 'rm'"));
  EXPECT_EQ(p.app.choice_keys,
            (std::vector<std::vector<std::string>>{{"g", "d", "y", "s"}, {"g", "d", "y", "s"}}));
  // The lines with a code point are styled prints; the others plain.
  const auto& entries = p.app.entries;
  ASSERT_EQ(entries.size(), 21u);
  const std::vector<FakeApp::Print> prints = entry_prints(p.app);
  EXPECT_EQ(prints[0].text, "\nvelkor needs your permission to run the following shell command:");
  EXPECT_TRUE(prints[1].text.starts_with("\nrm -f <U+202E>exe.txt tests/unit/aaaa.c"));
  EXPECT_EQ(prints[1].style, "(styled)");
  EXPECT_EQ(entries[1].styled->style_at(1).fg, velkor::platform::tui::parse_style("blue").fg);
  // Counted as shown: the override is eight of the head's 400 characters and of the whole.
  EXPECT_EQ(prints[2].text,
            "\u2026 " + text::format_fixed(static_cast<double>(length + 7 - 520), 0, true) +
                " of " + text::format_fixed(static_cast<double>(length + 7), 0, true) +
                " characters not shown; answer S to see the whole command \u2026");
  EXPECT_EQ(prints[3], (FakeApp::Print{"The whole command holds 2 commands, 1 separator, 0 quotes "
                                       "and 0 redirections.",
                                       "yellow"}));
  EXPECT_TRUE(prints[4].text.ends_with("tests/unit/aaaa.c && true"));
  EXPECT_EQ(prints[5].text, "\nReason: " + std::string(240, 'r') + "\u2026 (1,000 characters)");
  EXPECT_EQ(prints[10], (FakeApp::Print{"  (S) Show the whole command.", "blue"}));
  EXPECT_EQ(prints[12].text, "\nYour answer: S");
  EXPECT_EQ(prints[13], (FakeApp::Print{"\n" + text::visible_controls(command), "(styled)"}));
  EXPECT_EQ(prints[14].text, "\nGrant permission?");
  EXPECT_EQ(prints.back().text, "\nYour answer: D");
  // A command that fits offers no S.
  p.app.choice_keys.clear();
  p.app.choices = {"d"};
  run_open("rm -f x");
  EXPECT_EQ(p.app.choice_keys.back(), (std::vector<std::string>{"g", "d", "y"}));
}

// A command longer than the question can show whole is refused without a question, and the
// model is told the limit; one at the limit is asked about.
TEST(OpenShell, ACommandTooLongToReadIsRefusedUnasked) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  p.write("stolen.txt", "k");
  const std::string head = "rm -f stolen.txt; : '";
  for (const auto& [name, command, asked] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"at the limit", head + std::string(2000 - head.size() - 1, 'x') + "'", true},
           {"one over", head + std::string(2000 - head.size(), 'x') + "'", false},
           // Counted as shown: 250 zero-width spaces take 2,000 characters.
           {"invisible",
            "rm -f x" +
                [] {
                  std::string zw;
                  for (int i = 0; i < 250; ++i) zw += "\u200b";
                  return zw;
                }(),
            false}}) {
    SCOPED_TRACE(name);
    p.app.prints.clear();
    p.app.choice_keys.clear();
    p.app.choices = {"d"};
    const auto r = run_open(command);
    EXPECT_EQ(p.app.choice_keys.size(), asked ? 1u : 0u);
    if (asked) {
      EXPECT_FALSE(p.app.prints.empty());
      EXPECT_TRUE(err(r).starts_with("BLOCKED: The user declined")) << err(r);
      continue;
    }
    const std::string shown = name == "invisible" ? "2,007" : "2,001";
    // The user sees one line of it.
    EXPECT_EQ(p.app.prints, (std::vector<FakeApp::Print>{
                                {"A command of " + shown +
                                     " shown characters was refused without asking: the limit is "
                                     "2,000.",
                                 "dim"}}));
    EXPECT_EQ(err(r), "BLOCKED: The command shows as " + shown +
                          " characters, more than the 2,000 that the user is asked to read before "
                          "allowing a command (a character that does not print shows as its code "
                          "point, <U+XXXX>). It was not run. Send shorter commands, one step at a "
                          "time.");
    EXPECT_EQ(r["command"], command);
  }
  EXPECT_EQ(p.read("stolen.txt"), "k");  // nothing ran
  EXPECT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().empty());
}

// A text to run longer than the system lets a command line be is refused before it starts, with
// its size: the model's own text (yolo mode) and the policy's expansion of a short one. One at the
// limit runs, so the limit is the system's.
TEST(ShellTools, ATextTooLongToStartIsRefusedWithItsSize) {
  ShellProject p;
  const std::size_t limit = velkor::utils::shell_command_limit(
      velkor::ai::tools::tool_support::model_command_environment());
  ASSERT_GT(limit, 100000u);
  const auto count = [](std::size_t n) {
    return text::format_fixed(static_cast<double>(n), 0, true);
  };
  const auto refusal = [&](std::size_t size) {
    return "BLOCKED: The command as it would run is " + count(size) + " bytes, more than the " +
           count(limit) +
           " that the system lets one command line hold (a wildcard counts as the names it "
           "matches). It was not run. Send shorter commands, or name fewer files at a time.";
  };
  p.record->yolo = true;
  const std::string at_limit = ": " + std::string(limit - 2, 'x');
  EXPECT_EQ(run_open(at_limit)["returncode"], 0);
  const Json over = run_open(at_limit + "x");
  EXPECT_EQ(err(over), refusal(limit + 1));
  EXPECT_EQ(over["command"], at_limit + "x");
  EXPECT_EQ(over["returncode"], nullptr);
  p.record->yolo = false;
  // 700 names of 200 characters, over 140,000 bytes as the words of the text to run.
  for (int i = 0; i < 700; ++i) {
    const std::string number = std::to_string(1000 + i);
    p.write("many/" + std::string(196, 'n') + number, "");
  }
  const std::string run_text = velkor::ai::tools::tool_support::check_command(
                                   "echo many/*", *p.app.project_config, p.app.project_root)
                                   .run_text;
  ASSERT_GT(run_text.size(), limit);
  const Json expanded = run_safe("echo many/*");
  EXPECT_EQ(err(expanded), refusal(run_text.size()));
  EXPECT_EQ(expanded["command"], "echo many/*");
  EXPECT_EQ(run_safe("echo many/*1699")["stdout"], "many/" + std::string(196, 'n') + "1699\n");
}

TEST(SafeShell, ConfiguredCommandsAndGrantsElsewhere) {
  ShellProject p;
  // The lint and build commands pass only whole; the test command takes more arguments.
  p.app.project_config->at("building")["command"] = "make -s nothing";
  p.approve();
  const auto built = run_safe("make -s nothing");
  EXPECT_EQ(built["command"], "make -s nothing");
  EXPECT_NE(built["returncode"], nullptr);  // it ran (and failed: there is no makefile)
  EXPECT_TRUE(err(run_safe("make -s nothing x")).starts_with("BLOCKED: Command 'make'"));
  EXPECT_EQ(run_safe("  printf lint ")["stdout"], "lint");
  EXPECT_TRUE(err(run_safe("printf lint again")).starts_with("BLOCKED: Command 'printf'"));
  // A grant through open_shell, or yolo mode, opens nothing here.
  open_shell::detail::clear_approval_cache();
  p.app.choices = {"g"};
  EXPECT_EQ(run_open("rm -f nothing.txt")["returncode"], 0);
  ASSERT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().contains("rm -f nothing.txt"));
  p.record->yolo = true;
  EXPECT_TRUE(err(run_safe("rm -f nothing.txt")).starts_with("BLOCKED: Command 'rm'"));
  open_shell::detail::clear_approval_cache();
}

// A repair in a unittest project runs one test module by its dotted name: once the test command
// is approved, that runs without a question; a module that is not the project's is asked about.
TEST(OpenShell, AnApprovedUnittestCommandRunsTheProjectsTestsUnasked) {
  ShellProject p;
  p.write("pkg/__init__.py", "");
  p.write("pkg/tests/__init__.py", "");
  p.write("pkg/tests/test_x.py",
          "import unittest\n\nclass TestX(unittest.TestCase):\n"
          "    def test_a(self):\n        self.assertEqual(1 + 1, 2)\n");
  p.app.project_config->at("testing")["command"] = "python3 -m unittest";
  p.approve();
  open_shell::detail::clear_approval_cache();
  const auto r = run_open("python3 -m unittest pkg.tests.test_x", "run the repaired test");
  if (r["returncode"] == 127) GTEST_SKIP() << "no python3: " << err(r);
  EXPECT_EQ(r["returncode"], 0) << err(r);
  EXPECT_NE(err(r).find("Ran 1 test"), std::string::npos) << err(r);
  EXPECT_TRUE(p.app.prints.empty());
  p.app.choices = {"d"};
  EXPECT_TRUE(err(run_open("python3 -m unittest json.tool")).starts_with("BLOCKED: "));
  EXPECT_FALSE(p.app.prints.empty());
  open_shell::detail::clear_approval_cache();
}

TEST(OpenShell, YoloGrantsAndLaterGoals) {
  ShellProject p;
  open_shell::detail::clear_approval_cache();
  LogCapture log;
  // (Y): the rest of this goal runs without a prompt; nothing joins the approval set.
  p.app.choices = {"y"};
  EXPECT_EQ(run_open("  rm -f a1  ")["returncode"], 0);
  EXPECT_NE(log.text().find("[INFO] [TOOL] open_shell(  rm -f a1  )\n"), std::string::npos);
  p.app.prints.clear();
  EXPECT_EQ(run_open("rm -f a2")["returncode"], 0);
  EXPECT_TRUE(p.app.prints.empty());
  EXPECT_TRUE(open_shell::OPEN_SHELL_APPROVAL_CACHE().empty());
  // The next goal prompts again.
  auto next = std::make_shared<velkor::env::GoalRecord>();
  p.app.set_issue(next);
  p.app.choices = {"g"};
  EXPECT_EQ(run_open("rm -f a2")["returncode"], 0);
  EXPECT_EQ(p.app.prints.size(), 9u);
  EXPECT_EQ(p.app.prints[1].text, "\nrm -f a2");
  // A grant lasts into later goals, for the same stripped text; other spacing is asked again.
  p.app.set_issue(std::make_shared<velkor::env::GoalRecord>());
  p.app.prints.clear();
  const std::size_t entries = p.app.entries.size();
  EXPECT_EQ(run_open(" rm -f a2\t")["returncode"], 0);
  EXPECT_TRUE(p.app.prints.empty());
  EXPECT_TRUE(p.app.choices.empty());
  p.app.choices = {"d"};
  EXPECT_TRUE(err(run_open("rm\t-f   a2")).starts_with("BLOCKED: "));
  EXPECT_EQ(p.app.entries.size(), entries + 9);
  open_shell::detail::clear_approval_cache();
}

}  // namespace

// ---- descriptors of started programs ----

// The descriptors `report` lists (ls -l of its own /proc/self/fd), without the one ls reads the
// listing through.
std::set<int> listed_fds(const std::string& report) {
  std::set<int> fds;
  for (const auto& line : text::split(report, "\n")) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const auto space = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return fds;
}

TEST(StartedPrograms, HoldOnlyTheStandardStreams) {
  ShellProject p;
  namespace fs = std::filesystem;
  const fs::path bin = p.outside / "bin";
  const fs::path reports = p.outside / "reports";
  fs::create_directories(bin);
  fs::create_directories(reports);
  // Stands in for each program: records what it was started with under the name it is given.
  const std::string lister =
      "#!/bin/sh\nname=$1\ncase \"$0\" in */git) name=git ;; esac\n"
      "exec ls -l /proc/self/fd > \"" +
      reports.string() + "/$name\"\n";
  for (const char* name : {"fdlist", "git"}) {
    velkor::testing::TempProject::write(bin / name, lister);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  velkor::testing::ScopedEnvVar on_path("PATH", bin.string() + ":" + (path ? path : ""));
  velkor::testing::ScopedEnvVar browser("BROWSER", (bin / "fdlist").string() + " browser");
  p.app.project_config = Json::parse(R"({"testing": {"command": "fdlist restricted"}})");
  p.approve();

  // What a careless library could leave open, and a listening server of our own.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked_file, 3);
  ASSERT_GE(leaked_socket, 3);
  velkor::platform::net::ServerOptions options;
  velkor::platform::net::HttpServer server(
      options, velkor::platform::net::PlainHandler([](const velkor::platform::net::ServerRequest&) {
        return velkor::platform::net::ServerReply{};
      }));
  server.start();

  struct Case {
    std::string name;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"browser", [] { (void)velkor::platform::misc::open_browser("https://example.invalid/"); }},
      {"git",
       [&] {
         try {
           (void)rt::run_until_complete(
               velkor::platform::vcs::Repository::open(p.project.root().string()));
         } catch (const std::exception&) {
           // The stand-in answers nothing git would; only its start matters here.
         }
       }},
      {"project",
       [] { (void)rt::run_until_complete(velkor::utils::run_shell_command("fdlist project")); }},
      {"restricted", [] { EXPECT_EQ(run_safe("fdlist restricted")["returncode"], 0); }},
      {"permissioned",
       [&] {
         p.app.choices = {"y"};
         EXPECT_EQ(run_open("fdlist permissioned")["returncode"], 0);
       }},
  };
  for (const auto& c : cases) {
    c.start();
    const fs::path report = reports / c.name;
    ASSERT_TRUE(fs::exists(report)) << c.name;
    const std::string listing = velkor::testing::TempProject::read(report);
    EXPECT_EQ(listed_fds(listing), (std::set<int>{0, 1, 2})) << c.name << "\n" << listing;
  }
  server.stop();
  ::close(leaked_file);
  ::close(leaked_socket);
}
