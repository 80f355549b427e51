/*
 * Checks the command line at two levels: in process, by calling parse_command_line and
 * resolve_goal_path, and from outside, by starting the built program through the shell. The parser
 * returns a status and writes to the streams it is handed; run gathers both into one Outcome for
 * the tables to compare. No status means that the options were accepted, 0 is help, 1 a goal file
 * that was not found and 2 a usage error. The tests that expect relative goals under a project
 * root create a TempProject before they parse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <utility>

#include "support/temp_project.hpp"
#include "velkor/app/main.hpp"

namespace fs = std::filesystem;
using velkor::main::detail::parse_command_line;
using velkor::testing::TempProject;

namespace {

// Precedes each status 2 message on standard error, but not the status 1 message about a goal
// file. HELP opens with the same line, so a new option changes both.
constexpr const char* USAGE = "usage: velkor [-h] [-g GOAL] [-x]\n";
constexpr const char* HELP =
    "usage: velkor [-h] [-g GOAL] [-x]\n\noptions:\n"
    "  -h, --help       show this help message and exit\n"
    "  -g, --goal GOAL  Path to a goal file\n"
    "  -x, --exit       Exit velkor after goal completion\n";

// Splits at runs of whitespace and knows no quoting, so an argument can be neither empty nor hold
// a space: "-g a -g b" gives four arguments.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What one parse left behind; an empty status means that no exit was asked for.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
  nlohmann::ordered_json options;
};

Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto r = parse_command_line(args, out, err);
  return {r.status, out.str(), err.str(), r.cli_options};
}

TEST(CommandLine, HelpAndErrors) {
  TempProject project;
  // Help beats an unknown option even when that comes first, as in "--bogus -h". It does not beat
  // an error met earlier: "--goal=x --goal=y -h" below still reports the duplicate.
  for (const char* a : {"-h", "--help", "-hx", "-xh", "-h --bogus", "--bogus -h"}) {
    auto o = run(words(a));
    EXPECT_EQ(o.status, 0) << a;
    EXPECT_EQ(o.out, HELP) << a;
    EXPECT_EQ(o.err, "") << a;
  }
  // Errors in an option win over unknown arguments: "--bogus -g" reports the missing value. In
  // "-gfoo -g" the repetition is reported before the missing value. Long options cannot be
  // shortened, so "--go a" is unknown as a whole, while "-xy" takes x and reports only the rest,
  // as -y.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {words("-g a -g b"), "multiple --goal options are not allowed"},
      {words("--goal=a --goal=b"), "multiple --goal options are not allowed"},
      {words("-ga --goal b"), "multiple --goal options are not allowed"},
      {words("-gfoo -g"), "multiple --goal options are not allowed"},
      {words("--goal=x --goal=y -h"), "multiple --goal options are not allowed"},
      {words("-g"), "argument -g/--goal: expected one argument"},
      {words("--goal"), "argument -g/--goal: expected one argument"},
      {words("-g -x"), "argument -g/--goal: expected one argument"},
      {words("-g --"), "argument -g/--goal: expected one argument"},
      {words("-g -h"), "argument -g/--goal: expected one argument"},
      {words("--bogus -g"), "argument -g/--goal: expected one argument"},
      {words("--exit --goal"), "argument -g/--goal: expected one argument"},
      {words("--exit=1"), "argument -x/--exit: ignored explicit argument '1'"},
      {words("-x=1"), "argument -x/--exit: ignored explicit argument '1'"},
      {{"-g", "a", "--exit="}, "argument -x/--exit: ignored explicit argument ''"},
      {words("--go a"), "unrecognized arguments: --go a"},
      {words("foo"), "unrecognized arguments: foo"},
      {words("--bogus --other"), "unrecognized arguments: --bogus --other"},
      {words("-xy"), "unrecognized arguments: -y"},
      {words("-5"), "unrecognized arguments: -5"},
      {words("-"), "unrecognized arguments: -"},
      {words("-- -g a"), "unrecognized arguments: -- -g a"},
      {words("--goal a --"), "unrecognized arguments: --"},
      {words("--goal a b c"), "unrecognized arguments: b c"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    // Compared whole, so extra text before or after the message fails too.
    EXPECT_EQ(o.err, std::string(USAGE) + "velkor: error: " + c.message + "\n") << c.message;
    EXPECT_EQ(o.out, "");
  }
}

TEST(CommandLine, GoalValuesAndFlags) {
  TempProject project;
  // The files have to exist, or the parse would end with status 1 before the options could be
  // compared.
  for (const char* name : {"a", "a=b", "-5", "-", "x"})
    TempProject::write(project.root() / name, "goal");
  // Accepted goals are stored with links resolved, so the expected prefix must be canonical as
  // well.
  std::string root = fs::canonical(project.root()).string();
  // Text attached to -g is its value: "-gx" names the file x and sets no exit, while "-xga" sets
  // exit and then reads a. One equals sign is dropped, so "--goal=a=b" gives a=b. An empty value
  // resolves to the root, a directory, which the parser accepts.
  struct Case {
    std::vector<std::string> args;
    std::string goal;
    bool exit;
  } cases[] = {
      {words("-ga"), root + "/a", false},          {words("-g=a"), root + "/a", false},
      {words("--goal=a=b"), root + "/a=b", false}, {{"--goal="}, root, false},
      {words("-g -5"), root + "/-5", false},       {words("-g -"), root + "/-", false},
      {words("-gx"), root + "/x", false},          {words("-xga"), root + "/a", true},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, std::nullopt) << c.args[0] << o.err;
    EXPECT_EQ(o.options.value("goal", ""), c.goal) << c.args[0];
    // The key is absent without -x, not stored as false.
    EXPECT_EQ(o.options.contains("exit"), c.exit) << c.args[0];
  }
  auto o = run(words("-x -x"));
  // Repeating -x is allowed, unlike -g, and leaves a single key.
  EXPECT_EQ(o.options.dump(), R"({"exit":true})");
  EXPECT_EQ(run(words("-x -g a")).options.dump(), "{\"exit\":true,\"goal\":\"" + root + "/a\"}");
  EXPECT_TRUE(run({}).options.empty());
}

TEST(CommandLine, MissingGoalFile) {
  TempProject project;
  std::string root = fs::canonical(project.root()).string();
  // The link itself exists but its target does not, so a check that does not follow links would
  // accept it.
  fs::create_symlink("nowhere", project.root() / "dangling");
  for (const char* arg : {"nope", "dangling"}) {
    auto o = run({"-g", arg});
    EXPECT_EQ(o.status, 1);
    // Names the path as given, made absolute: root/dangling, not root/nowhere.
    EXPECT_EQ(o.err, "Error: goal file not found: " + root + "/" + arg + "\n");
  }
}

TEST(CommandLine, GoalPathExpansion) {
  TempProject project;
  std::string root = fs::canonical(project.root()).string();
  fs::create_directory(project.root() / "sub");
  TempProject::write(project.root() / "sub" / "g.md", "x");
  fs::create_symlink("sub/g.md", project.root() / "link.md");
  ::setenv("VELKOR_TEST_DIR", "sub", 1);
  using velkor::main::detail::resolve_goal_path;
  EXPECT_EQ(resolve_goal_path("$VELKOR_TEST_DIR/g.md"), root + "/sub/g.md");
  EXPECT_EQ(resolve_goal_path("${VELKOR_TEST_DIR}/g.md"), root + "/sub/g.md");
  // What cannot be expanded stays as typed and is then taken as a relative path; the same holds
  // for empty braces and an unknown user below.
  EXPECT_EQ(resolve_goal_path("$NOPE_NOT_SET/x"), root + "/$NOPE_NOT_SET/x");
  EXPECT_EQ(resolve_goal_path("${}x"), root + "/${}x");
  EXPECT_EQ(resolve_goal_path("~/sub/g.md"), root + "/sub/g.md");  // HOME is the project
  EXPECT_EQ(resolve_goal_path("~no_such_user_xyz/a"), root + "/~no_such_user_xyz/a");
  EXPECT_EQ(resolve_goal_path("link.md"), root + "/sub/g.md");
  EXPECT_EQ(resolve_goal_path("sub/../sub/./"), root + "/sub");
}

// Runs the built program (beside this test binary) through the shell; `streams` redirects one
// stream to the pipe and the other away. The captured text and the exit status.
std::pair<std::string, int> run_binary(const std::string& args, const std::string& streams) {
  // Found through the running test's own path, so the working directory does not matter.
  std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "velkor").string();
  std::string command = "'" + bin + "' " + args + " " + streams;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, so the program cannot stall on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status, from which the exit code must be extracted: on Linux, exit 2
  // arrives as 512.
  return {out, WEXITSTATUS(status)};
}

TEST(CommandLine, BinaryStreamsAndExitStatuses) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is sent away. Reversed, both would end in /dev/null.
  const std::string stdout_only = "2>/dev/null", stderr_only = "2>&1 >/dev/null";
  EXPECT_EQ(run_binary("--help", stdout_only), std::pair(std::string(HELP), 0));
  EXPECT_EQ(run_binary("--help", stderr_only).first, "");
  EXPECT_EQ(
      run_binary("-g a -g b", stderr_only),
      std::pair(std::string(USAGE) + "velkor: error: multiple --goal options are not allowed\n",
                2));
  EXPECT_EQ(run_binary("--go a", stderr_only),
            std::pair(std::string(USAGE) + "velkor: error: unrecognized arguments: --go a\n", 2));
  EXPECT_EQ(run_binary("-g a -g b", stdout_only).first, "");
  EXPECT_EQ(run_binary("-g /nope/goal.md", stderr_only),
            std::pair(std::string("Error: goal file not found: /nope/goal.md\n"), 1));
}

}  // namespace
