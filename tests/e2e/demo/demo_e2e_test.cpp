// The offline demo in tmux: demo/run with the test build's programs starts the emulator, shows the
// walkthrough, runs velkor signed in as the seed user, and cleans up after Ctrl+Q.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"
#include "support/emulator/emulator_fixture.hpp"

namespace fs = std::filesystem;
using velkor::e2e::StartOptions;
using velkor::e2e::TmuxSession;
using Json = nlohmann::json;

namespace {

// Reads the bytes unchanged. A file that can't be opened gives an empty string rather than an
// error, so a missing emulator.env shows up only as an empty base URL in the test below, and a
// missing seed as a JSON parse failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of the repository's demo/ with its content: equal before and after the run.
std::string listing(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no fixed order, so without the sort two listings of the same tree
  // could differ.
  std::sort(files.begin(), files.end());
  // The path goes in with the content, so a renamed, added or removed file changes the listing
  // too. Folders are not recorded: an empty one left behind would go unnoticed.
  for (const auto& f : files) out += f.string() + "\n" + slurp(f) + "\n";
  return out;
}

// demo/run in tmux with the test build's programs and a scratch folder of the session's, up to
// the green logged-in line.
void start_demo(TmuxSession& tmux, const fs::path& source, const fs::path& scratch) {
  StartOptions o;
  o.cols = 120;
  o.rows = 40;
  o.env = {{"VELKOR_DEMO_DIR", scratch.string()},
           {"VELKOR_BIN", std::getenv("VELKOR_BIN")},
           {"VELKOR_EMULATOR_BIN", velkor::testing::EmulatorProcess::program()}};
  // Run through sh, so the script needs no executable bit.
  tmux.start({"sh", (source / "demo" / "run").string()}, o);
  tmux.wait_for_text("Velkor offline demo", std::chrono::seconds(30));
  tmux.wait_for_text("Press Enter to start velkor.", std::chrono::seconds(30));
  // Enter is sent only once its prompt is on the screen, and the function returns only after the
  // login line, so callers can type commands straight away as the signed-in user.
  tmux.send_keys({"Enter"});
  tmux.wait_for_text("Enter /help for instructions.", std::chrono::seconds(30));
  tmux.wait_for_text("You've been successfully logged in as demo@velkor.invalid.",
                     std::chrono::seconds(30));
}

// The same emulator address is asked before and after Ctrl+Q: the first answer proves that the
// address is right, which gives the later failure its meaning.
TEST(DemoE2E, StartsSignedInAndCleansUpOnQuit) {
  const fs::path source = std::getenv("VELKOR_SOURCE_DIR");
  const std::string before = listing(source / "demo");
  TmuxSession tmux;
  const fs::path scratch = tmux.dir() / "scratch";
  start_demo(tmux, source, scratch);
  // The emulator serves until velkor ends.
  std::string base;
  {
    std::istringstream env(slurp(scratch / "emulator.env"));
    for (std::string line; std::getline(env, line);) {
      // rfind with position 0 matches only at the start of the line, so this is a prefix test.
      if (line.rfind("VELKOR_FUNCTIONS_BASE_URL=", 0) == 0) {
        base = line.substr(line.find('=') + 1);
        // Strips the shell quotes around the value: 'abc' has five characters, and substr(1, 3)
        // leaves abc.
        if (base.size() >= 2 && base.front() == '\'') base = base.substr(1, base.size() - 2);
      }
    }
  }
  ASSERT_FALSE(base.empty());
  // The search starts at index 7, past the slashes of the scheme, so it finds the slash that
  // begins the path. With no path, find gives npos and the whole base is kept.
  const std::string origin = base.substr(0, base.find('/', std::string("http://").size()));
  // With -f curl also exits non-zero on an HTTP error status, so 0 means that the state was really
  // served.
  EXPECT_EQ(velkor::e2e::run_command({"curl", "-sf", origin + "/__emulator/state"}).status, 0);

  tmux.send_keys({"C-q"});
  tmux.wait_for_text("The demo's files are in " + scratch.string(), std::chrono::seconds(30));
  tmux.wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(tmux.exit_status(), "0");
  EXPECT_NE(tmux.capture().find("The sample project"), std::string::npos) << tmux.capture();
  EXPECT_NE(velkor::e2e::run_command({"curl", "-sf", origin + "/__emulator/state"}).status, 0)
      << "the emulator is still serving";
  // Porcelain output is empty only when nothing tracked has changed and no unignored file is
  // untracked.
  EXPECT_EQ(velkor::e2e::run_command(
                {"git", "-C", (scratch / "project").string(), "status", "--porcelain"})
                .out,
            "");
  EXPECT_EQ(listing(source / "demo"), before);
}

// One command line typed into the box and entered.
void enter(TmuxSession& tmux, const std::string& line) {
  tmux.send_text(line);
  tmux.send_keys({"Enter"});
}

// ",.2f" for the small sums of the seed.
std::string two_decimals(double x) {
  // No thousands separator is written: 1234.5 becomes "1234.50", not "1,234.50". Sums of a
  // thousand or more would therefore not match a screen that groups digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = velkor::e2e::run_command(argv);
  // A failed command is reported here but doesn't stop the test; its output still goes back to the
  // caller.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The lane of the seed whose match has this format.
const Json& lane(const Json& seed, const std::string& format) {
  // The first match wins. The result refers into `seed`, which must outlive it.
  for (const Json& l : seed.at("model_scripts")) {
    if (l.at("match").at("format") == format) return l;
  }
  throw std::runtime_error("no lane for " + format);
}

// The walkthrough of demo/walkthrough.txt, key by key, and what it leaves behind.
TEST(DemoE2E, WalkthroughCommitsTheScriptedGoal) {
  const fs::path source = std::getenv("VELKOR_SOURCE_DIR");
  const std::string before = listing(source / "demo");
  // Expected sums, commit texts and file contents are taken from this seed, so an edit to its
  // scripts carries over to most checks below; the questions and the developer time are literals.
  const Json seed = Json::parse(slurp(source / "demo" / "backend-seed.json"));
  TmuxSession tmux;
  const fs::path scratch = tmux.dir() / "scratch";
  const fs::path project = scratch / "project";
  const auto long_wait = std::chrono::seconds(120);
  start_demo(tmux, source, scratch);

  enter(tmux, "/init");
  tmux.wait_for_text("Do you want to proceed?", long_wait);
  tmux.send_keys({"y"});
  tmux.wait_for_text("Codebase initialised successfully!", long_wait);
  // The testing, building and auto-commit settings must be in place before the goal starts: the
  // rows about tests, build and commit checked after it depend on them.
  enter(tmux, "/testing set make test");
  tmux.wait_for_text("Saved testing command: make test", long_wait);
  enter(tmux, "/building set make");
  tmux.wait_for_text("Saved building command: make", long_wait);
  enter(tmux, "/auto-commit on");
  tmux.wait_for_text("Auto-commit setting updated to ON", long_wait);

  enter(tmux, "/goal");
  tmux.wait_for_text("Please enter your goal", long_wait);
  tmux.send_text(
      "Add a farewell: build/greet --bye NAME prints \"Goodbye, NAME!\", with a test case.");
  // Goal text and answers are submitted with Ctrl+S, unlike command lines, which go in with Enter.
  tmux.send_keys({"C-s"});
  tmux.wait_for_text("Q1: What should --bye print when no name follows it?", long_wait);
  tmux.send_text("Goodbye, world!");
  tmux.send_keys({"C-s"});
  tmux.wait_for_text("Q2: Is there anything else you'd like to add?", long_wait);
  tmux.send_text("No.");
  tmux.send_keys({"C-s"});
  tmux.wait_for_text("Do you accept the proposal?", long_wait);
  tmux.send_keys({"y"});
  tmux.wait_for_text("Task completed! Keep velkoring!", long_wait);
  std::string screen = tmux.capture();
  std::size_t at = 0;
  for (const std::string row : {"Explanation of code changes:", "Tests have passed!",
                                "Project build succeeded!", "Changes committed to branch"}) {
    // Each search starts where the previous row was found, so the rows must appear in this order,
    // not merely be present.
    const std::size_t found = screen.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << screen;
    at = found;
  }

  // /usage: the sums of the seed's billing, every step served once.
  long input_tokens = 0, output_tokens = 0;
  double cost = 0;
  for (const Json& l : seed.at("model_scripts")) {
    // Billing in the seed is per step, so a lane counts once for each of its steps: 3 steps of
    // 2000 input tokens add 6000, shown as "6.00k".
    const auto steps = static_cast<long>(l.at("steps").size());
    input_tokens += steps * l.at("billing").at("input_tokens").get<long>();
    output_tokens += steps * l.at("billing").at("output_tokens").get<long>();
    cost += static_cast<double>(steps) * l.at("billing").at("cost").get<double>();
  }
  enter(tmux, "/usage");
  // The balance is the last of the rows checked below, so once it shows, the capture should hold
  // those above it.
  tmux.wait_for_text("Current Balance:", long_wait);
  screen = tmux.capture();
  at = 0;
  for (const std::string& row :
       {"Input tokens: " + two_decimals(static_cast<double>(input_tokens) / 1000.0) + "k",
        "Output tokens: " + two_decimals(static_cast<double>(output_tokens) / 1000.0) + "k",
        "Cost: $" + two_decimals(cost), std::string("Developer time: 2h 0m"),
        std::string("Developer cost: $200.00 [$100/h]"),
        // The backend took each call's cost off the seeded balance.
        "Current Balance: $" +
            two_decimals(seed.at("users").at(0).at("billing").at("balance").get<double>() -
                         cost)}) {
    const std::size_t found = screen.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << screen;
    at = found;
  }

  // Every model call was scripted, and every scripted step was served.
  const std::string origin = velkor::e2e::origin_of(
      velkor::e2e::read_env_file(scratch / "emulator.env").at("VELKOR_FUNCTIONS_BASE_URL"));
  // Asked before Ctrl+Q, because the emulator stops along with velkor.
  const Json lanes = velkor::e2e::emulator_get(origin, "model-scripts").at("lanes");
  // Without this check an empty list of lanes would pass the loop below.
  ASSERT_EQ(lanes.size(), seed.at("model_scripts").size());
  for (const Json& l : lanes) EXPECT_EQ(l.at("served"), l.at("steps")) << l.dump();
  const Json records = velkor::e2e::emulator_get(origin, "requests").at("requests");
  for (const Json& r : records) {
    // Records of requests that were not model calls carry no model object and are skipped.
    if (r.contains("model") && r.at("model").is_object()) {
      EXPECT_FALSE(r.at("model").at("lane").is_null()) << r.at("model").dump();
    }
  }

  tmux.send_keys({"C-q"});
  tmux.wait_for_text("The demo's files are in " + scratch.string(), std::chrono::seconds(30));
  tmux.wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(tmux.exit_status(), "0");
  // tmux reports 0 here once the pane is back on its normal screen, so velkor left the alternate
  // one on its way out.
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_NE(velkor::e2e::run_command({"curl", "-sf", origin + "/__emulator/state"}).status, 0)
      << "the emulator is still serving";

  // The scratch repository: the sample project's commit and the goal's, holding exactly what the
  // script wrote.
  EXPECT_EQ(git(project, {"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(git(project, {"log", "-1", "--format=%s"}),
            lane(seed, "").at("steps").at(0).at("text").get<std::string>() + "\n");
  const std::string body = git(project, {"log", "-1", "--format=%b"});
  // The step order in the seed matters: step 0 must hold the tool calls that write the files, and
  // step 1 the deltas whose explanations end up in the commit body.
  const Json& code_steps = lane(seed, "GoalDeltas").at("steps");
  for (const Json& delta : code_steps.at(1).at("structured").at("deltas")) {
    EXPECT_NE(body.find(delta.at("explanation").get<std::string>()), std::string::npos) << body;
  }
  std::vector<std::string> written;
  // Each call of this step must carry a filepath and its full contents, and name a different file:
  // a path written twice would be listed twice in `names`, while git lists it once.
  for (const Json& call : code_steps.at(0).at("tool_calls")) {
    const std::string file = call.at("arguments").at("filepath");
    written.push_back(file);
    EXPECT_EQ(git(project, {"show", "HEAD:" + file}),
              call.at("arguments").at("contents").get<std::string>())
        << file;
  }
  // git lists changed paths in sorted order, so the script's paths are sorted to match. The exact
  // comparison also rules out any extra file in the commit.
  std::sort(written.begin(), written.end());
  std::string names;
  for (const auto& f : written) names += f + "\n";
  EXPECT_EQ(git(project, {"diff", "--name-only", "HEAD~1", "HEAD"}), names);
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  // Runs the committed project's own tests outside velkor. It comes after the status check, so
  // files that make builds can't affect that result.
  EXPECT_EQ(velkor::e2e::run_command({"make", "-s", "-C", project.string(), "test"}).status, 0);
  EXPECT_EQ(listing(source / "demo"), before);
}

}  // namespace
