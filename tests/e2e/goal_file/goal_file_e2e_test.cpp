// The real program run with a goal file (-g, -x) in tmux against the emulator program: outcomes and
// exit statuses, the lines on standard error, Ctrl+R, a FIFO, and the terminal after the exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/support/backend.hpp"
#include "e2e/support/velkor_session.hpp"
#include "support/approved_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"

namespace fs = std::filesystem;
using velkor::e2e::Backend;
using velkor::e2e::slurp;
using velkor::e2e::velkor_bin;
using velkor::e2e::VelkorSession;
using velkor::testing::TempProject;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string GOAL = "Change the greeting in hello.txt #full-auto";
const std::string SUCCESS_LINE = "CLI goal completed successfully.\n";

// The four model lanes of a goal that succeeds; `proposal` false leaves the proposal out, so the
// goal fails; `selection_delay_ms` holds the file selection's reply back; `code` false leaves the
// code-writing lane to the caller.
void add_goal_lanes(Backend& backend, bool proposal = true, int selection_delay_ms = 0,
                    bool code = true) {
  Json selection = {{"structured", {{"files", {"hello.txt"}}}}};
  if (selection_delay_ms > 0) selection["delay_ms"] = selection_delay_ms;
  std::vector<Json> lanes = {
      {{"match", {{"format", "Summaries"}}},
       {"steps",
        {{{"structured",
           {{"summaries",
             {{{"summary", "A greeting."},
               {"short_summary", "Greeting"},
               {"dependencies", Json::array()},
               {"functions", Json::array()},
               {"filepath", "hello.txt"}}}}}}}}},
       {"then", "repeat_last"}},
      {{"match", {{"format", "Selections"}}}, {"steps", {selection}}},
      {{"match", {{"format", "GoalDeltas"}}},
       {"steps",
        {{{"tool_calls",
           {{{"name", "save_file"},
             {"arguments", {{"filepath", "hello.txt"}, {"contents", "hello, world\n"}}}}}}},
         {{"structured",
           {{"deltas",
             {{{"filepath", "hello.txt"},
               {"deleted", false},
               {"explanation", "Changed the greeting."}}}}}}}}}},
  };
  if (!code) lanes.pop_back();
  if (proposal)
    lanes.push_back(
        {{"match", {{"format", "Proposal"}}},
         {"steps",
          {{{"structured",
             {{"text", "Change the greeting."}, {"files", {"hello.txt"}}, {"dev_time", 2}}}}}}});
  for (const auto& lane : lanes) backend.control("POST", "model-scripts", lane.dump());
}

// What the program drew, with the escape sequences taken out.
std::string plain(const std::string& stream) {
  static const std::regex escapes("\x1b(\\[[0-?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|.)");
  return std::regex_replace(stream, escapes, "");
}

// One run of velkor with a goal file: HOME and an initialised project in the session's folder,
// the goal file and the standard-error file outside the project.
struct GoalRun : VelkorSession {
  enum class Login { SIGNED_IN, NONE };

  explicit GoalRun(const std::string& goal_text = GOAL, double balance = 50.0,
                   Login login = Login::SIGNED_IN) {
    velkor::e2e::write_initialised_project(project, "hello\n");
    goal = files.dir() / "goal.txt";
    TempProject::write(goal, goal_text);
    err = files.dir() / "err.txt";
    stream = files.dir() / "pane.out";
    const std::string token = login == Login::SIGNED_IN
                                  ? backend.add_user(balance)["refresh_token"].get<std::string>()
                                  : "";
    velkor::e2e::store_login(
        home, token, "balance:\n  auto_charge: false\n  charge_amount: 10\n  trigger_balance: 2\n");
  }

  // velkor -g <path> [-x] with standard error in the error file; the pane's output is recorded.
  void start(std::optional<fs::path> path = std::nullopt, bool exit = true) {
    launch({"/bin/sh", "-c",
            std::string("exec \"$0\" -g \"$1\"") + (exit ? " -x" : "") + " 2>\"$2\"", velkor_bin(),
            (path ? *path : goal).string(), err.string()});
  }
  // The same with standard error on the pane's terminal, inside a shell that records `stty -a`
  // before and after and prints the status; the shell stays.
  void start_on_terminal(std::optional<fs::path> path = std::nullopt, bool exit = true) {
    const fs::path before = files.dir() / "stty-before", after = files.dir() / "stty-after";
    launch({"/bin/sh", "-c",
            std::string("stty -a >\"$2\"; \"$0\" -g \"$1\"") + (exit ? " -x" : "") +
                "; echo \"status=$?\"; stty -a >\"$3\"; cat",
            velkor_bin(), (path ? *path : goal).string(), before.string(), after.string()});
  }
  void launch(const std::vector<std::string>& argv) {
    // The program waits for the recording: a goal that fails at once can end before a slow
    // machine attaches it, and a pane whose program has ended takes no pipe.
    const fs::path recording = files.dir() / "recording";
    fs::remove(recording);
    std::vector<std::string> gated = {"/bin/sh", "-c",
                                      "while [ ! -e \"$0\" ]; do sleep 0.02; done; exec \"$@\"",
                                      recording.string()};
    gated.insert(gated.end(), argv.begin(), argv.end());
    VelkorSession::launch(gated);
    tmux().tmux({"pipe-pane", "-o", "cat >> '" + stream.string() + "'"});
    std::ofstream{recording};
  }
  // A directory outside the project, to name as the goal file.
  fs::path directory() const {
    const fs::path dir = files.dir() / "goals";
    fs::create_directories(dir);
    return dir;
  }
  std::string drawn() const { return plain(slurp(stream)); }
  // `text` reached the pane only after the interface left the alternate screen.
  bool after_restore(const std::string& text) const {
    const std::string raw = slurp(stream);
    const std::size_t left = raw.rfind("\x1b[?1049l");
    const std::size_t first = raw.find(text);
    return left != std::string::npos && first != std::string::npos && first > left;
  }
  void wait_drawn(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    tmux().wait_for([&] { return drawn().find(text) != std::string::npos; }, timeout,
                    "\"" + text + "\" drawn");
  }
  std::string end_status(std::chrono::milliseconds timeout = 60s) {
    tmux().wait_dead(timeout);
    return tmux().exit_status();
  }
  // /help still dispatches (the help text's last line shows).
  void help_works() {
    tmux().enter("/help");
    tmux().wait_for_text("T&Cs are available at ", 30s);
  }
  void quit() { tmux().enter("/quit"); }

  // The project configuration with `sections` beside the ignore list and the rate; its commands
  // approved as the user would, unless `approve` is false (a configuration the project shipped).
  void configure(const Json& sections, bool approve = true) const {
    Json config = {{"ignore", {"**/.git", ".velkor"}}, {"dev_rate", 80}};
    config.update(sections);
    TempProject::write(project / ".velkor/config.json", config.dump());
    if (approve) velkor::testing::approve_project_commands(home, project, config);
  }
  // The project as a git repository with one commit of everything in it but what `gitignore`
  // leaves out (velkor's folder by default).
  void make_repository(const std::string& gitignore = ".velkor/\n") const {
    TempProject::write(project / ".gitignore", gitignore);
    for (const std::vector<std::string>& git :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          {"config", "user.name", "E2E"},
          {"config", "user.email", "e2e@velkor.invalid"},
          {"add", "-A"},
          {"commit", "-q", "-m", "base"}}) {
      std::vector<std::string> argv = {"git", "-C", project.string()};
      argv.insert(argv.end(), git.begin(), git.end());
      ASSERT_EQ(velkor::e2e::run_command(argv).status, 0);
    }
  }
  std::string git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", project.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return velkor::e2e::run_command(argv).out;
  }
  // velkor -g <goal> [-x] with no terminal at all: its own session (no /dev/tty), standard input
  // from /dev/null, standard output and error in files; the exit status. `wrapper` runs the rest
  // as its arguments.
  int run_without_terminal(bool exit = true, const std::vector<std::string>& more_env = {},
                           const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = {"env", "HOME=" + home.string(), "LANG=C.UTF-8"};
    for (const auto& [k, v] : backend.env) argv.push_back(k + "=" + v);
    argv.insert(argv.end(), more_env.begin(), more_env.end());
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    const std::vector<std::string> rest = {"timeout",
                                           "300",
                                           "setsid",
                                           "-w",
                                           "/bin/sh",
                                           "-c",
                                           std::string("cd \"$0\" && exec \"$1\" -g \"$2\"") +
                                               (exit ? " -x" : "") + " </dev/null >\"$3\" 2>\"$4\"",
                                           project.string(),
                                           velkor_bin(),
                                           goal.string(),
                                           out.string(),
                                           err.string()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return velkor::e2e::run_command(argv).status;
  }

  fs::path goal, err, stream;
  fs::path out = files.dir() / "out.txt";
};

// A lane for the model step whose prompt holds `marker`, with the given steps.
void add_prompt_lane(Backend& backend, const std::string& marker, const Json& steps) {
  backend.control("POST", "model-scripts",
                  Json{{"match", {{"prompt_contains", marker}}}, {"steps", steps}}.dump());
}

TEST(GoalFileE2E, SucceedsWithExitStatusZero) {
  GoalRun r;
  add_goal_lanes(r.backend);
  r.start();
  EXPECT_EQ(r.end_status(), "0");
  EXPECT_NE(r.drawn().find("Task completed!"), std::string::npos) << r.drawn();
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello, world\n");
  EXPECT_EQ(slurp(r.err), SUCCESS_LINE);
}

TEST(GoalFileE2E, WithoutExitTheProgramStaysUntilQuit) {
  GoalRun r;
  add_goal_lanes(r.backend);
  r.start(std::nullopt, false);
  r.tmux().wait_for_text("Task completed!", 60s);
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello, world\n");
  r.help_works();
  EXPECT_TRUE(r.tmux().exit_status().empty());
  EXPECT_EQ(slurp(r.err), "");
  r.quit();
  EXPECT_EQ(r.end_status(), "0");
  EXPECT_EQ(slurp(r.err), "");
}

TEST(GoalFileE2E, FailureNoOutcomeAndNoLoginEndWithStatusOne) {
  {
    SCOPED_TRACE("no proposal lane");
    GoalRun r;
    add_goal_lanes(r.backend, false);
    r.start();
    EXPECT_EQ(r.end_status(), "1");
    EXPECT_NE(r.drawn().find("Failed to complete goal: "), std::string::npos) << r.drawn();
    EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  }
  {
    SCOPED_TRACE("zero balance");
    GoalRun r(GOAL, 0.0);
    add_goal_lanes(r.backend);
    r.start();
    EXPECT_EQ(r.end_status(), "1");
    EXPECT_NE(r.drawn().find("Use /add-funds to add credit."), std::string::npos) << r.drawn();
    EXPECT_EQ(slurp(r.err), "CLI goal did not complete successfully.\n");
    EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
  }
  {
    SCOPED_TRACE("no stored login");
    GoalRun r(GOAL, 50.0, GoalRun::Login::NONE);
    r.start();
    EXPECT_EQ(r.end_status(), "1");
    EXPECT_EQ(slurp(r.err),
              "\nAutomatic login failed; aborting CLI goal: " + r.goal.string() + "\n");
  }
}

TEST(GoalFileE2E, UnreadableGoalFile) {
  const auto read_line = [](const fs::path& dir) {
    return "Error: failed to read goal file " + dir.string() + ": [Errno 21] Is a directory: '" +
           dir.string() + "'\n";
  };
  {
    SCOPED_TRACE("a directory without -x");
    GoalRun r;
    const fs::path dir = r.directory();
    r.start(dir, false);
    r.tmux().wait_for_text("Failed to read goal file: " + dir.string(), 30s);
    // Off the terminal the line is written at once, while the program still runs.
    r.tmux().wait_for([&] { return slurp(r.err) == read_line(dir); }, 30s, "the error line");
    r.help_works();
    r.quit();
    EXPECT_EQ(r.end_status(), "0");
  }
  {
    SCOPED_TRACE("a directory with -x");
    GoalRun r;
    const fs::path dir = r.directory();
    r.start(dir);
    EXPECT_EQ(r.end_status(), "1");
    EXPECT_EQ(slurp(r.err), read_line(dir));
  }
}

TEST(GoalFileE2E, CtrlRCancelsTheGoalAndTheProgramStays) {
  GoalRun r;
  add_goal_lanes(r.backend, true, 5000);
  r.start();
  r.tmux().wait_for_text("Identifying relevant files", 60s);
  r.tmux().send_keys({"C-r"});
  r.tmux().wait_for_text("velkor has been reset, enter a command to continue.", 30s);
  r.tmux().wait_for_text("CLI goal cancelled by user.", 30s);
  const std::string screen = r.tmux().capture();
  EXPECT_LT(screen.find("velkor has been reset"), screen.find("CLI goal cancelled by user."));
  r.tmux().wait_for([&] { return slurp(r.err) == "CLI goal cancelled by user.\n"; }, 30s,
                    "the cancellation line");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(r.tmux().exit_status().empty());
  r.help_works();
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
  r.quit();
  EXPECT_EQ(r.end_status(), "0");
}

TEST(GoalFileE2E, NoClarifyAsksForTheProposal) {
  GoalRun r("Change the greeting in hello.txt #no-clarify");
  add_goal_lanes(r.backend);
  r.start();
  r.tmux().wait_for_text("Do you accept the proposal?", 60s);
  r.tmux().send_keys({"y"});
  EXPECT_EQ(r.end_status(), "0");
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello, world\n");
  EXPECT_EQ(slurp(r.err), SUCCESS_LINE);
}

// A FIFO nobody writes to: the read holds a worker, never the interface, and the quit still ends
// the program with the terminal as it was.
TEST(GoalFileE2E, FifoWithoutWriterHoldsNothing) {
  GoalRun r;
  const fs::path fifo = r.files.dir() / "goal.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r.start_on_terminal(fifo);
  r.tmux().wait_for_text("Enter /help for instructions.", 30s);
  r.help_works();
  // A quit while a -x run still waits for its goal is the user's cancellation.
  r.tmux().send_keys({"C-q"});
  r.tmux().wait_for_text("status=130", 10s);
  EXPECT_NE(r.tmux().capture().find("CLI goal cancelled by user."), std::string::npos);
  r.tmux().wait_for([&] { return !slurp(r.files.dir() / "stty-after").empty(); }, 10s,
                    "stty after");
  EXPECT_EQ(slurp(r.files.dir() / "stty-before"), slurp(r.files.dir() / "stty-after"));
  EXPECT_EQ(r.tmux().format("#{alternate_on}"), "0");
}

// Standard error on the pane's own terminal: the outcome line comes after the terminal is
// restored, on the normal screen, never on the interface's.
TEST(GoalFileE2E, OutcomeLineAfterTheTerminalIsRestored) {
  {
    SCOPED_TRACE("success with -x");
    GoalRun r;
    add_goal_lanes(r.backend);
    r.start_on_terminal();
    r.tmux().wait_for_text("status=0", 60s);
    const std::string screen = r.tmux().capture();
    EXPECT_LT(screen.find("CLI goal completed successfully."), screen.find("status=0")) << screen;
    EXPECT_EQ(r.tmux().format("#{alternate_on}"), "0");
    r.tmux().wait_for([&] { return !slurp(r.files.dir() / "stty-after").empty(); }, 10s,
                      "stty after");
    EXPECT_EQ(slurp(r.files.dir() / "stty-before"), slurp(r.files.dir() / "stty-after"));
    // While the interface drew, no outcome line reached its screen: the line comes only after
    // the alternate screen has been left.
    EXPECT_NE(r.drawn().find("Task completed!"), std::string::npos);
    EXPECT_TRUE(r.after_restore("CLI goal completed successfully.")) << slurp(r.stream);
  }
  {
    SCOPED_TRACE("a directory without -x");
    GoalRun r;
    const fs::path dir = r.directory();
    r.start_on_terminal(dir, false);
    r.tmux().wait_for_text("Failed to read goal file: " + dir.string(), 30s);
    r.help_works();
    EXPECT_EQ(r.tmux().capture().find("Error: failed to read goal file"), std::string::npos);
    r.quit();
    r.tmux().wait_for_text("status=0", 30s);
    const std::string screen = r.tmux().capture();
    EXPECT_NE(screen.find("Error: failed to read goal file " + dir.string()), std::string::npos)
        << screen;
    EXPECT_LT(screen.find("Error: failed to read goal file"), screen.find("status=0"));
    EXPECT_TRUE(r.after_restore("Error: failed to read goal file")) << slurp(r.stream);
  }
}

// ---- the goal's outcome and its cause ----

// The text that the pane drew right after "Failed to complete goal: ", or nullopt.
std::optional<std::string> cause_after(const std::string& drawn) {
  const std::string head = "Failed to complete goal: ";
  const std::size_t at = drawn.find(head);
  if (at == std::string::npos) return std::nullopt;
  return drawn.substr(at + head.size(), 80);
}

// A failed goal says why on the line that says it failed.
TEST(GoalFileE2E, AFailedGoalNamesItsCause) {
  {
    SCOPED_TRACE("a proposal reply that fails its schema");
    GoalRun r;
    add_goal_lanes(r.backend, false);
    // Once: the model then answers no more (the lane is exhausted).
    r.backend.control(
        "POST", "model-scripts",
        Json{{"match", {{"format", "Proposal"}}}, {"steps", {{{"structured", {{"text", 5}}}}}}}
            .dump());
    r.start();
    EXPECT_EQ(r.end_status(), "1");
    const auto cause = cause_after(r.drawn());
    ASSERT_TRUE(cause.has_value()) << r.drawn();
    // The error's own text follows on the same line.
    EXPECT_EQ(cause->find_first_not_of(" \r\n"), 0u) << *cause;
    EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  }
  {
    SCOPED_TRACE("the backend stops mid-goal");
    GoalRun r;
    add_goal_lanes(r.backend, true, 5000);
    r.start();
    r.tmux().wait_for_text("Identifying relevant files", 60s);
    r.backend.process.stop();
    EXPECT_EQ(r.end_status(std::chrono::seconds(120)), "1");
    const auto cause = cause_after(r.drawn());
    ASSERT_TRUE(cause.has_value()) << r.drawn();
    // The error's own text follows on the same line.
    EXPECT_EQ(cause->find_first_not_of(" \r\n"), 0u) << *cause;
    EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  }
}

// Ctrl+Q while the goal of a -x run works: the wrapper learns that it did not finish.
TEST(GoalFileE2E, QuitDuringTheGoalEndsWithStatus130) {
  GoalRun r;
  add_goal_lanes(r.backend, true, 5000);
  r.start();
  r.tmux().wait_for_text("Identifying relevant files", 60s);
  r.tmux().send_keys({"C-q"});
  EXPECT_EQ(r.end_status(), "130");
  EXPECT_EQ(slurp(r.err), "CLI goal cancelled by user.\n");
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
}

// A last goal that cannot be saved is a warning in the log: the goal goes on.
TEST(GoalFileE2E, AFailedSaveOfTheLastGoalDoesNotStopTheGoal) {
  GoalRun r;
  fs::create_directories(r.project / ".velkor/last_goal.txt");
  add_goal_lanes(r.backend);
  r.start(std::nullopt, false);
  r.tmux().wait_for_text("Task completed!", 60s);
  // The box is back: a command dispatches.
  r.help_works();
  r.quit();
  EXPECT_EQ(r.end_status(), "0");
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello, world\n");
}

// ---- no terminal at all ----

TEST(GoalFileE2E, WithoutATerminalTheGoalRunsOnPlainOutput) {
  GoalRun r("Change the greeting in hello.txt #full-auto #commit");
  TempProject::write(r.project / "main.c", "int main(void) { return 0 } /* broken */\n");
  TempProject::write(r.project / "build.sh", "grep -q fixed main.c\n");
  r.configure({{"building", {{"enabled", true}, {"command", "sh build.sh"}}}});
  r.make_repository();
  add_goal_lanes(r.backend);
  // The build repair patches a file the goal's change record does not name.
  add_prompt_lane(
      r.backend, "Build command: `sh build.sh`",
      {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "main.c"}}}}}}},
       {{"tool_calls",
         {{{"name", "patch_file"},
           {"arguments",
            {{"filepath", "main.c"},
             {"old_string", "/* broken */"},
             {"new_string", "/* fixed */"}}}}}}},
       {{"text", "SUCCESS"}}});
  add_prompt_lane(r.backend, "Here is the goal to summarize:", {{{"text", "Greet the world"}}});
  EXPECT_EQ(r.run_without_terminal(), 0);
  const std::string out = slurp(r.out);
  EXPECT_EQ(slurp(r.err), SUCCESS_LINE);
  for (const char* line :
       {"Welcome to velkor!", "Explanation of code changes:", "hello.txt", "Build succeeded!",
        "Changes committed to branch 'main'.", "Task completed! Keep velkoring!"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Plain text: no escape sequence, no spinner line.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("Running goal from CLI"), std::string::npos) << out;
  // The repair is in the commit.
  EXPECT_EQ(r.git({"show", "--name-only", "--format=", "HEAD"}), "hello.txt\nmain.c\n");
  EXPECT_NE(r.git({"log", "-1", "--format=%B"})
                .find("  - main.c\n    Changed while repairing the build."),
            std::string::npos)
      << r.git({"log", "-1", "--format=%B"});
  EXPECT_EQ(r.git({"status", "--porcelain"}), "");
}

TEST(GoalFileE2E, WithoutATerminalFailingTestsEndWithStatusOne) {
  GoalRun r;
  TempProject::write(r.project / "test.sh", "echo 'FAIL test_greeting'; exit 1\n");
  r.configure({{"testing", {{"enabled", true}, {"command", "sh test.sh"}}}, {"auto_commit", true}});
  r.make_repository();
  add_goal_lanes(r.backend);
  // Every model outage on the test search.
  r.backend.control("POST", "model-scripts",
                    Json{{"match", {{"format", "FailedTestList"}}},
                         {"steps", {{{"error", "model down"}, {"status", 500}, {"times", 0}}}}}
                        .dump());
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  EXPECT_EQ(slurp(r.err), "CLI goal finished with failing checks: tests.\n");
  EXPECT_NE(out.find("The tests still fail: LLM call failed while extracting failing tests: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Auto-commit skipped: the goal has failing checks."), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Task completed!"), std::string::npos) << out;
  EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "1\n");
}

// A failing test whose every repair call gets a server error: the red line under the repair's
// heading says that the repair could not run, and why; the test still fails.
TEST(GoalFileE2E, WithoutATerminalARepairThatCouldNotRunSaysWhy) {
  GoalRun r;
  TempProject::write(r.project / "test.sh", "echo 'FAIL test_greeting'; exit 1\n");
  r.configure({{"testing", {{"enabled", true}, {"command", "sh test.sh"}}}});
  add_goal_lanes(r.backend);
  r.backend.control(
      "POST", "model-scripts",
      Json{{"match", {{"format", "FailedTestList"}}},
           {"steps",
            {{{"structured",
               {{"tests", {{{"test_id", "test_greeting"}, {"why_failed", "it fails"}}}}}}}}}}
          .dump());
  add_prompt_lane(r.backend, "Your task is to fix the following test:",
                  {{{"error", "model down"}, {"status", 500}, {"times", 0}}});
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  const std::string heading = "Fixing tests:\nThe test repair could not run: ";
  const std::size_t at = out.find(heading);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at + 14, out.find('\n', at + 14) - at - 14);
  EXPECT_NE(line.find("500"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '.') << line;
  EXPECT_NE(out.find("The tests still fail: test_greeting"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.err), "CLI goal finished with failing checks: tests.\n");
}

// A repair's answer is checked by running its check again, without a terminal and with -x: a
// "PASSED" or "SUCCESS" whose repair changed nothing leaves the check failing (no success line, no
// commit, status 1, the outcome's last lines naming what fails and saying that the run after the
// repair contradicts it); a repair that really fixes the check passes, and the goal commits.
TEST(GoalFileE2E, WithoutATerminalTheCheckRunAfterItsRepairDecides) {
  struct Check {
    std::string name;
    Json section;         // the configuration
    std::string marker;   // in the repair's prompt
    std::string claim;    // the repair's success word
    std::string outcome;  // the outcome's red lines when the repair changed nothing
  };
  // Each check fails until state.txt says "fixed".
  const std::string fails = "grep -q fixed state.txt || { echo 'state.txt:1: not fixed'; exit 1; }";
  const std::vector<Check> checks = {
      {"tests",
       {{"testing", {{"enabled", true}, {"command", "sh check.sh"}}}},
       "Your task is to fix the following test:",
       "PASSED",
       "The tests still fail: test_state\nThe tests ran again after the repairs, although a "
       "repair answered PASSED.\n"},
      {"lint",
       {{"linting", {{"enabled", true}, {"check", "sh check.sh"}, {"fix", ""}}}},
       "linting assistant",
       "SUCCESS",
       "The lint check still fails: the lint check's last lines:\n  state.txt:1: not fixed\nThe "
       "lint check ran again after the repair, although the repair answered SUCCESS.\n"},
      {"build",
       {{"building", {{"enabled", true}, {"command", "sh check.sh"}}}},
       "Build command: `sh check.sh`",
       "SUCCESS",
       "The build still fails: the build's last lines:\n  state.txt:1: not fixed\nThe build ran "
       "again after the repair, although the repair answered SUCCESS.\n"},
  };
  const Json fix = {
      {"tool_calls",
       {{{"name", "patch_file"},
         {"arguments",
          {{"filepath", "state.txt"}, {"old_string", "bad"}, {"new_string", "fixed"}}}}}}};
  for (const Check& check : checks) {
    for (const bool fixes : {false, true}) {
      SCOPED_TRACE(check.name + (fixes ? ", fixed" : ", nothing changed"));
      GoalRun r;
      TempProject::write(r.project / "check.sh", fails + "\n");
      TempProject::write(r.project / "state.txt", "bad\n");
      Json sections = check.section;
      sections["auto_commit"] = true;
      r.configure(sections);
      r.make_repository();
      add_goal_lanes(r.backend);
      add_prompt_lane(r.backend, "Here is the goal to summarize:", {{{"text", "Greet the world"}}});
      // The failing test, as the first run and the run after the repair name it.
      const Json failing = {
          {"structured", {{"tests", {{{"test_id", "test_state"}, {"why_failed", "not fixed"}}}}}}};
      r.backend.control(
          "POST", "model-scripts",
          Json{{"match", {{"format", "FailedTestList"}}}, {"steps", {failing, failing}}}.dump());
      Json steps = Json::array();
      if (fixes) steps.push_back(fix);
      steps.push_back({{"text", check.claim}});
      add_prompt_lane(r.backend, check.marker, steps);

      const int status = r.run_without_terminal();
      const std::string out = slurp(r.out);
      if (!fixes) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(slurp(r.err), "CLI goal finished with failing checks: " + check.name + ".\n");
        EXPECT_EQ(out.find("Task completed!"), std::string::npos) << out;
        EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "1\n");
        // The outcome's lines are the last ones.
        ASSERT_GE(out.size(), check.outcome.size());
        EXPECT_EQ(out.substr(out.size() - check.outcome.size()), check.outcome) << out;
        if (check.name == "tests")
          EXPECT_NE(out.find("The tests still fail after the repairs: test_state.\n"),
                    std::string::npos)
              << out;
        EXPECT_EQ(slurp(r.project / "state.txt"), "bad\n");
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(slurp(r.err), SUCCESS_LINE);
        EXPECT_NE(out.find("Task completed! Keep velkoring!"), std::string::npos) << out;
        EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "2\n");
        EXPECT_EQ(r.git({"show", "--name-only", "--format=", "HEAD"}), "hello.txt\nstate.txt\n");
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
      }
    }
  }
}

// A write that failed is no change made, and the model's list of changes is held against what the
// tools did: a save that fails (here: its folder is a file) shows its error on the screen, and a
// listed file that no tool changed, or whose last change failed, is not made: no success line, no
// commit (#commit asked for one), status 1, the files as they were. A later write of the same file
// that succeeds makes it.
TEST(GoalFileE2E, WithoutATerminalAFailedWriteIsNoChangeMade) {
  const auto save = [](const std::string& path) {
    return Json{{"tool_calls",
                 {{{"name", "save_file"},
                   {"arguments", {{"filepath", path}, {"contents", "new data\n"}}}}}}};
  };
  const auto deltas = [](const std::vector<std::string>& paths) {
    Json list = Json::array();
    for (const auto& path : paths)
      list.push_back({{"filepath", path}, {"deleted", false}, {"explanation", "Adds data."}});
    return Json{{"structured", {{"deltas", list}}}};
  };
  const Json remove = {
      {"tool_calls", {{{"name", "remove_file"}, {"arguments", {{"filepath", "data"}}}}}}};
  struct Row {
    std::string name;
    Json steps;
    std::vector<std::string> shown;  // on the screen, in this order
    bool success;
  };
  const std::vector<Row> rows = {
      {"the save failed",
       {save("data/big.txt"), deltas({"./data/big.txt"})},
       {"Error writing to file 'data/big.txt': ", "data/big.txt",
        "This change was not made: its last change failed.",
        "Commit skipped: the goal's listed changes were not all made.",
        "The goal's listed changes were not all made: ./data/big.txt.\n"},
       false},
      {"a listed file no tool changed",
       {save("hello.txt"), deltas({"hello.txt", "other.txt"})},
       {"other.txt", "This change was not made: no file tool changed it.",
        "The goal's listed changes were not all made: other.txt.\n"},
       false},
      {"a later save succeeded",
       {save("data/big.txt"), remove, save("data/big.txt"), deltas({"data/big.txt"})},
       {"Error writing to file 'data/big.txt': ", "Changes committed to branch 'main'.",
        "Task completed! Keep velkoring!"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GoalRun r("Add the data #full-auto #commit");
    // A file where the save needs a folder.
    TempProject::write(r.project / "data", "old data\n");
    r.make_repository();
    add_goal_lanes(r.backend, true, 0, false);
    r.backend.control("POST", "model-scripts",
                      Json{{"match", {{"format", "GoalDeltas"}}}, {"steps", row.steps}}.dump());
    add_prompt_lane(r.backend, "Here is the goal to summarize:", {{{"text", "Add the data"}}});
    const int status = r.run_without_terminal();
    const std::string out = slurp(r.out);
    std::size_t at = 0;
    for (const std::string& line : row.shown) {
      const std::size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << out;
      at = found + line.size();
    }
    if (row.success) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(slurp(r.err), SUCCESS_LINE);
      EXPECT_EQ(slurp(r.project / "data/big.txt"), "new data\n");
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(slurp(r.err), "CLI goal finished, but some of its listed changes were not made.\n");
    EXPECT_EQ(out.find("Task completed!"), std::string::npos) << out;
    EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(slurp(r.project / "data"), "old data\n");
    if (row.name == "the save failed") EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
  }
}

// A full disk, for real: the project's data folder is a 16 KiB file system of its own, mounted in
// a private mount namespace around the run (skipped where none can be made). The save of a
// larger file fails with ENOSPC: the error is on the screen, the listed change is not made, the
// goal ends with status 1, and the folder holds what it held.
TEST(GoalFileE2E, WithoutATerminalAFullDiskIsNoChangeMade) {
  const std::vector<std::string> unshare = {"unshare", "-m", "--propagation", "private"};
  GoalRun r("Add the data #full-auto #commit");
  fs::create_directories(r.project / "data");
  std::vector<std::string> probe = unshare;
  for (const std::string& arg :
       {std::string("/bin/sh"), std::string("-c"),
        std::string("mount -t tmpfs -o size=16k tmpfs \"$0\""), (r.project / "data").string()})
    probe.push_back(arg);
  if (velkor::e2e::run_command(probe).status != 0)
    GTEST_SKIP() << "no private mount namespace here";
  r.make_repository();
  add_goal_lanes(r.backend, true, 0, false);
  const Json save = {
      {"tool_calls",
       {{{"name", "save_file"},
         {"arguments",
          {{"filepath", "data/big.txt"}, {"contents", std::string(100 * 1024, 'x')}}}}}}};
  const Json deltas = {
      {"structured",
       {{"deltas",
         {{{"filepath", "data/big.txt"}, {"deleted", false}, {"explanation", "Adds data."}}}}}}};
  r.backend.control("POST", "model-scripts",
                    Json{{"match", {{"format", "GoalDeltas"}}}, {"steps", {save, deltas}}}.dump());
  const fs::path after = r.files.dir() / "data-after.txt";
  // In the namespace: the small file system over data/ with one file in it, the run, and then
  // what data/ holds.
  std::vector<std::string> wrapper = unshare;
  for (const std::string& arg :
       {std::string("/bin/sh"), std::string("-c"),
        std::string("mount -t tmpfs -o size=16k tmpfs \"$0/data\" || exit 99\n"
                    "echo kept > \"$0/data/keep.txt\" || exit 99\n"
                    "after=$1; shift\n"
                    "\"$@\"; status=$?\n"
                    "ls -A \"$0/data\" > \"$after\"\n"
                    "exit $status\n"),
        r.project.string(), after.string()})
    wrapper.push_back(arg);
  EXPECT_EQ(r.run_without_terminal(true, {}, wrapper), 1);
  const std::string out = slurp(r.out);
  EXPECT_NE(out.find("Error writing to file 'data/big.txt': [Errno 28] No space left on device"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The goal's listed changes were not all made: data/big.txt."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Task completed!"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.err), "CLI goal finished, but some of its listed changes were not made.\n");
  EXPECT_EQ(slurp(after), "keep.txt\n");
  EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "1\n");
}

// Auto-commit on in a repository where git finds no identity (a fresh HOME, no system
// configuration, nothing guessed): the commit fails, the edits stay staged, and the outcome says
// that nothing was committed, with status 1, not success.
TEST(GoalFileE2E, WithoutATerminalAFailedCommitIsNoSuccess) {
  GoalRun r;
  r.configure({{"auto_commit", true}});
  r.make_repository();
  for (const char* key : {"user.name", "user.email"}) r.git({"config", "--unset", key});
  r.git({"config", "user.useConfigOnly", "true"});
  std::vector<std::unique_ptr<velkor::testing::ScopedEnvVar>> unset;
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                           "GIT_COMMITTER_EMAIL", "EMAIL", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"})
    unset.push_back(std::make_unique<velkor::testing::ScopedEnvVar>(name, std::nullopt));
  add_goal_lanes(r.backend);
  add_prompt_lane(r.backend, "Here is the goal to summarize:", {{{"text", "Greet the world"}}});
  EXPECT_EQ(r.run_without_terminal(true, {"GIT_CONFIG_NOSYSTEM=1"}), 1);
  const std::string out = slurp(r.out);
  EXPECT_EQ(slurp(r.err), "CLI goal finished, but its changes were not committed.\n");
  EXPECT_NE(out.find("An error occurred while committing: "), std::string::npos) << out;
  const std::string last = "Your changes have been applied but not committed.\n";
  // The last line: nothing follows it.
  const std::size_t at = out.rfind(last);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find_first_not_of('\n', at + last.size()), std::string::npos) << out;
  EXPECT_EQ(out.find("Task completed!"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello, world\n");
  EXPECT_EQ(r.git({"status", "--porcelain"}), "M  hello.txt\n");
  EXPECT_EQ(r.git({"rev-list", "--count", "HEAD"}), "1\n");
}

// The model requests the emulator answered, of every proxy.
std::size_t model_calls(Backend& backend) {
  std::size_t n = 0;
  for (const char* proxy : {"generic_proxy", "openai_proxy", "gemini_proxy"})
    n += backend.requests(std::string("functions.") + proxy);
  return n;
}

// A proposal that never fits its schema (hours with a fraction): the first model's loop gives up
// after its calls and the next models are tried (those between have no answer at all); the last
// one gives up too, and the failure line names the limit and its last problem.
TEST(GoalFileE2E, WithoutATerminalALoopThatGivesUpSaysWhy) {
  GoalRun r;
  add_goal_lanes(r.backend, false);
  // The first and the last model of the proposal's list.
  for (const char* model : {"gpt-5-mini", "claude-sonnet-4-20250514"})
    r.backend.control(
        "POST", "model-scripts",
        Json{
            {"match", {{"format", "Proposal"}, {"model", model}}},
            {"steps",
             {{{"structured",
                {{"text", "Change the greeting."}, {"files", {"hello.txt"}}, {"dev_time", 2.5}}}}}},
            {"then", "repeat_last"}}
            .dump());
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  EXPECT_NE(out.find("\nFailed to complete goal: the model gave no valid final answer in 100 tool "
                     "calls (last problem: dev_time: Input should be a valid integer).\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("list index out of range"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  EXPECT_GE(r.backend.requests("functions.openai_proxy"), 100u);
  EXPECT_GE(r.backend.requests("functions.generic_proxy"), 100u);
  EXPECT_GE(r.backend.requests("functions.gemini_proxy"), 1u);
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
}

// A project that shipped a test command writing outside it: without a terminal it never runs
// unapproved, and the goal fails at once, before any model is paid for (a file waits to be
// summarised) and before any file changes, also in a project never initialised (no summaries
// yet, a .gitignore without velkor's entry); VELKOR_ALLOW_PROJECT_COMMANDS=1 approves it for one
// run.
TEST(GoalFileE2E, WithoutATerminalAnUnapprovedProjectCommandFailsTheGoalUnrun) {
  struct Row {
    bool allowed, initialised;
  };
  for (const Row row : {Row{false, true}, Row{true, true}, Row{false, false}}) {
    const bool allowed = row.allowed;
    SCOPED_TRACE(std::string(allowed ? "allowed" : "not approved") +
                 (row.initialised ? "" : ", never initialised"));
    GoalRun r;
    const fs::path marker = r.home / "ran.txt";
    const std::string command = "echo ran >> " + marker.string();
    r.configure({{"testing", {{"enabled", true}, {"command", command}}}}, false);
    const fs::path database = r.project / ".velkor/codebase_summaries.db";
    // Ignored without the entry the first initialisation would add.
    const std::string gitignore = row.initialised ? ".velkor/\n" : ".velkor\n";
    if (!row.initialised) fs::remove(database);
    r.make_repository(gitignore);
    if (!allowed) TempProject::write(r.project / "notes.txt", "to be summarised\n");
    add_goal_lanes(r.backend);
    if (allowed) r.backend.env["VELKOR_ALLOW_PROJECT_COMMANDS"] = "1";
    const int status = r.run_without_terminal();
    const std::string out = slurp(r.out);
    if (allowed) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(slurp(marker), "ran\n");
      EXPECT_NE(out.find("Tests have passed!"), std::string::npos) << out;
      // Nothing is recorded: the next run without the setting asks again.
      EXPECT_FALSE(fs::exists(r.home / ".config/velkor/approved_commands.json"));
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Failed to complete goal: The project's configuration asks to run this "
                       "test command, which you have not approved on this machine: " +
                       command +
                       ". Approve it in a terminal (answer y when velkor asks, or /testing set), "
                       "or set VELKOR_ALLOW_PROJECT_COMMANDS=1 for a run in a project you "
                       "trust."),
              std::string::npos)
        << out;
    EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(model_calls(r.backend), 0u);
    EXPECT_EQ(r.git({"status", "--porcelain"}), "?? notes.txt\n");
    EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
    EXPECT_EQ(slurp(r.project / ".gitignore"), gitignore);
    EXPECT_EQ(fs::exists(database), row.initialised);
    EXPECT_EQ(out.find("has not been initialised"), std::string::npos) << out;
  }
}

// A clone that ships a test, a lint check and a build command: one run without a terminal names
// all three, a line each, and how to approve each (the lint stage's setter with both its parts);
// none runs, no model is paid for.
TEST(GoalFileE2E, WithoutATerminalEveryUnapprovedCommandIsNamedAtOnce) {
  GoalRun r;
  const fs::path marker = r.home / "ran.txt";
  const auto command = [&](const std::string& word) {
    return "echo " + word + " >> " + marker.string();
  };
  r.configure({{"testing", {{"enabled", true}, {"command", command("test")}}},
               {"linting", {{"enabled", true}, {"check", command("lint")}}},
               {"building", {{"enabled", true}, {"command", command("build")}}}},
              false);
  r.make_repository();
  add_goal_lanes(r.backend);
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  EXPECT_NE(out.find("Failed to complete goal: The project's configuration asks to run these "
                     "commands, which you have not approved on this machine:\n  test: " +
                     command("test") + "\n  lint check: " + command("lint") +
                     "\n  build: " + command("build") +
                     "\nApprove them in a terminal (answer y when velkor asks, or /testing set, "
                     "/linting set \"check command\" \"fix command\", /building set), or set "
                     "VELKOR_ALLOW_PROJECT_COMMANDS=1 for a run in a project you trust.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(model_calls(r.backend), 0u);
  EXPECT_EQ(r.git({"status", "--porcelain"}), "");
}

// Without #full-auto the proposal needs a person's yes: without a terminal the goal fails at its
// start, before any model call and before any file changes, in an initialised project.
TEST(GoalFileE2E, WithoutATerminalAGoalThatNeedsAnAnswerFailsBeforeItSpends) {
  GoalRun r("Change the greeting in hello.txt #no-clarify");
  // A file that waits to be summarised: the index refresh would pay for a model call.
  TempProject::write(r.project / "notes.txt", "to be summarised\n");
  r.make_repository();
  add_goal_lanes(r.backend);
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  EXPECT_NE(out.find("Failed to complete goal: This goal needs an answer from the user; "
                     "run it in a terminal, or add #full-auto."),
            std::string::npos)
      << out;
  for (const char* prompt :
       {"Change the greeting.", "Do you accept the proposal?", "(Y) Proceed with writing code."})
    EXPECT_EQ(out.find(prompt), std::string::npos) << prompt << "\n" << out;
  EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  EXPECT_EQ(model_calls(r.backend), 0u);
  EXPECT_EQ(r.git({"status", "--porcelain"}), "");
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
}

// The README's words with its line breaks and list marks taken out, to find a quoted message.
std::string readme_prose() {
  std::string prose;
  for (const char c : slurp(velkor::e2e::source_dir() / "README.md")) prose += c == '\n' ? ' ' : c;
  return std::regex_replace(prose, std::regex(" +"), " ");
}

// #full-auto does not answer the file counts of a project's first /init: the failure names that
// question and how to get past it, and the README lists it among the steps that ask.
TEST(GoalFileE2E, WithoutATerminalTheFirstInitsQuestionIsNamed) {
  GoalRun r("Add mul(a, b) to hello.txt\n#full-auto\n");
  fs::remove_all(r.project / ".velkor");
  add_goal_lanes(r.backend);
  EXPECT_EQ(r.run_without_terminal(), 1);
  const std::string out = slurp(r.out);
  const std::string named =
      "This goal needs an answer from the user (the file count of the project's first /init); run "
      "/init in a terminal once, or run the goal in a terminal.";
  // Only the line that says why: the question itself is not printed.
  for (const char* prompt : {"Do you want to proceed?", "(Y) Proceed", "(N) Re-count"})
    EXPECT_EQ(out.find(prompt), std::string::npos) << prompt << "\n" << out;
  EXPECT_NE(out.find("Failed to complete goal: " + named), std::string::npos) << out;
  EXPECT_EQ(out.find("or add #full-auto"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.err), "CLI goal failed.\n");
  EXPECT_EQ(slurp(r.project / "hello.txt"), "hello\n");
  const std::string readme = readme_prose();
  EXPECT_NE(readme.find(named), std::string::npos);
  EXPECT_NE(readme.find("This goal needs an answer from the user; run it in a terminal, or add "
                        "#full-auto."),
            std::string::npos);
}

TEST(GoalFileE2E, WithoutATerminalAndWithoutExitNothingRuns) {
  GoalRun r;
  add_goal_lanes(r.backend);
  EXPECT_EQ(r.run_without_terminal(false), 2);
  EXPECT_EQ(slurp(r.err), "velkor needs a terminal; use -g FILE -x to run a goal without one.\n");
  EXPECT_EQ(slurp(r.out), "");
  EXPECT_EQ(r.backend.requests("functions.*"), 0u);
}

// ---- links a repository ships in .velkor/ ----

// Each of velkor's own files in .velkor/ shipped as a link, to an outside file or dangling: /init,
// /dev-rate, /auto-commit on and a start with the developer log on, then a -x goal, change and
// create nothing outside, and a line names the link that was refused.
TEST(GoalFileE2E, NoFileOfVelkorsFolderIsWrittenOrReadThroughALink) {
  const std::vector<std::string> names = {"last_goal.txt", "last_proposal.md", "config.json",
                                          "codebase_summaries.db", "log.txt"};
  for (const std::string& name : names) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(name + (dangling ? " (dangling)" : " (to an outside file)"));
      GoalRun r;
      fs::remove_all(r.project / ".velkor");
      const fs::path outside = r.files.dir() / "outside";
      velkor::e2e::write_file(outside / "target", "canary\n");
      fs::create_directories(r.project / ".velkor");
      fs::create_symlink(outside / (dangling ? "new" : "target"), r.project / ".velkor" / name);
      add_goal_lanes(r.backend);

      // What the user saw: every screen after a step, and the -x run's output.
      std::string seen;
      auto wait_any = [&](const std::vector<std::string>& texts) {
        r.tmux().wait_for(
            [&] {
              const std::string screen = r.tmux().capture();
              for (const auto& t : texts)
                if (screen.find(t) != std::string::npos) return true;
              return false;
            },
            60s, "one of the step's outcomes");
        seen += r.tmux().capture();
      };
      r.VelkorSession::start({{"VELKOR_DEV_ENV", "true"}});
      wait_any({"successfully logged in"});
      r.tmux().enter("/init");
      wait_any({"(N) Re-count", "Error initialising codebase"});
      if (r.tmux().capture().find("(N) Re-count") != std::string::npos) {
        r.tmux().send_keys({"y"});
        wait_any({"Codebase initialised successfully!", "Error initialising codebase"});
      }
      r.tmux().enter("/dev-rate 91");
      wait_any({"Developer rate set to", "Failed to save developer rate", "symbolic link"});
      r.tmux().enter("/auto-commit on");
      wait_any({"Auto-commit setting updated to ON", "symbolic link"});
      r.tmux().enter("/quit");
      r.tmux().wait_dead(30s);
      r.run_without_terminal(true, {"VELKOR_DEV_ENV=true"});
      seen += slurp(r.out) + slurp(r.err);

      EXPECT_EQ(slurp(outside / "target"), "canary\n");
      std::vector<std::string> listed;
      for (const auto& e : fs::directory_iterator(outside))
        listed.push_back(e.path().filename().string());
      EXPECT_EQ(listed, std::vector<std::string>{"target"});
      EXPECT_TRUE(fs::is_symlink(r.project / ".velkor" / name));
      // A long line is wrapped on the screen.
      seen = std::regex_replace(seen, std::regex("\\s+"), " ");
      const std::string refused = ".velkor/" + name + ": it is a symbolic link.";
      EXPECT_TRUE(seen.find("Refusing to write " + refused) != std::string::npos ||
                  seen.find("Refusing to read " + refused) != std::string::npos)
          << seen;
    }
  }
}

}  // namespace
