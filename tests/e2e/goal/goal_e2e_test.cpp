// Goals in tmux against the emulator program, signed in, in an initialised git project, with the
// model steps scripted as lanes keyed by reply format: the questions and answers, the
// restatement, the proposal's y/n and its revision, the code written, the checks and the commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/support/velkor_session.hpp"
#include "platform/store/store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velkor::e2e::run_command;
using velkor::e2e::slurp;
using velkor::e2e::VelkorSession;

namespace {

const std::string GREET = "print(\"Hello\")\n";
const std::string RESET_LINE = "velkor has been reset, enter a command to continue.";
const std::string ACCEPT_PROMPT = "Do you accept the proposal?";
const std::string SUCCESS_LINE = "Task completed! Keep velkoring!\U0001F918";

json structured(json value) {
  return {{"structured", std::move(value)}};
}

json proposal(const std::string& text) {
  return structured({{"text", text}, {"files", json::array({"src/greet.py"})}, {"dev_time", 2}});
}

// A project under git with one committed file, already initialised (an empty summaries store),
// and the project configuration `config` merged over the defaults.
struct GoalSession : VelkorSession {
  explicit GoalSession(const json& config = json::object()) {
    fs::create_directories(project / "src");
    fs::create_directories(project / ".velkor");
    std::ofstream(project / "src/greet.py") << GREET;
    std::ofstream(project / ".gitignore") << ".velkor/\n";
    json cfg = {{"ignore", {"**/.git", ".velkor"}}};
    cfg.update(config);
    std::ofstream(project / ".velkor/config.json") << cfg.dump(2);
    velkor::platform::store::KvStore::open_writer(
        (project / ".velkor/codebase_summaries.db").string());
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "E2E"});
    git({"config", "user.email", "e2e@velkor.invalid"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "The project"});
    lane("Summaries",
         structured({{"summaries", json::array({{{"summary", "Prints a greeting."},
                                                 {"short_summary", "Greeting"},
                                                 {"dependencies", json::array()},
                                                 {"functions", json::array()},
                                                 {"filepath", "src/greet.py"}},
                                                {{"summary", "Ignores the tool's folder."},
                                                 {"short_summary", "Ignore list"},
                                                 {"dependencies", json::array()},
                                                 {"functions", json::array()},
                                                 {"filepath", ".gitignore"}}})}}),
         true);
    sign_in();
  }
  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", project.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv);
    if (r.status != 0) throw std::runtime_error("git failed: " + r.out);
    return r.out;
  }
  // A model lane for the requests whose reply format is `format`.
  void lane(const std::string& format, json steps, bool repeat_last = false) {
    if (!steps.is_array()) steps = json::array({std::move(steps)});
    json l = {{"match", {{"format", format}}}, {"steps", std::move(steps)}};
    if (repeat_last) l["then"] = "repeat_last";
    backend.control("POST", "model-scripts", l.dump());
  }
  void code_lane() {
    const json patch = {
        {"name", "patch_file"},
        {"arguments",
         {{"filepath", "src/greet.py"}, {"old_string", "Hello"}, {"new_string", "Bonjour"}}}};
    const json delta = {
        {"filepath", "src/greet.py"}, {"deleted", false}, {"explanation", "Greets in French."}};
    lane("GoalDeltas", json::array({json{{"tool_calls", json::array({patch})}},
                                    structured({{"deltas", json::array({delta})}})}));
  }
  // The recorded model requests answered for `format`, oldest first.
  std::vector<json> model_requests(const std::string& format) {
    std::vector<json> out;
    for (const auto& r : backend.records("functions.*"))
      if (r["model"].is_object() && r["model"]["format"] == format) out.push_back(r);
    return out;
  }
  void goal(const std::string& text) {
    command("/goal");
    wait_for("Please enter your goal");
    submit(text);
  }
  void quit() {
    tmux.send_keys({"C-q"});
    tmux.wait_dead(std::chrono::seconds(30));
    EXPECT_EQ(tmux.exit_status(), "0");
  }
};

TEST(GoalE2E, FullAutoGoalRunsTheChecksAndCommits) {
  GoalSession s({{"testing", {{"enabled", true}, {"command", "test -f src/greet.py"}}},
                 {"linting", {{"enabled", true}, {"check", "true"}, {"fix", ""}}},
                 {"building", {{"enabled", true}, {"command", "true"}}}});
  s.lane("Selections", structured({{"files", json::array({"src/greet.py"})}}), true);
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.code_lane();
  s.backend.control(
      "POST", "model-scripts",
      json{{"match", {{"kind", "text"}, {"prompt_contains", "Here is the goal to summarize:"}}},
           {"steps", json::array({{{"text", "  Say Bonjour instead of Hello\n"}}})}}
          .dump());
  s.start();
  s.goal("Greet in French #full-auto #commit");
  s.wait_for("Changes committed to branch 'main'.", std::chrono::seconds(60));
  s.wait_for(SUCCESS_LINE);
  const std::string screen = s.tmux.capture();
  std::size_t at = 0;
  for (const std::string& line :
       {std::string("Tests have passed!"), std::string("Linting checks have passed!"),
        std::string("Project build succeeded!"), std::string("Changes committed to branch 'main'."),
        SUCCESS_LINE}) {
    const std::size_t found = screen.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << screen;
    at = found;
  }
  EXPECT_EQ(s.color_of("Changes committed to branch 'main'."), "green");
  EXPECT_EQ(s.git({"log", "-1", "--format=%s"}), "Say Bonjour instead of Hello\n");
  EXPECT_EQ(s.git({"show", "HEAD:src/greet.py"}), "print(\"Bonjour\")\n");
  s.quit();
}

}  // namespace
