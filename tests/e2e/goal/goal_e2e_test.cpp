// Goals in tmux against the emulator program, signed in, in an initialised git project, with the
// model steps scripted as lanes keyed by reply format: the questions and answers, the
// restatement, the proposal's y/n and its revision, the code written, the checks and the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/velkor_session.hpp"
#include "platform/store/store.hpp"
#include "support/approved_commands.hpp"
#include "support/deep_chain.hpp"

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
// and the project configuration `config` merged over the defaults; its commands approved as the
// user would, unless `approve` is false (a configuration the project shipped). With
// `home_is_project` the project is HOME itself.
struct GoalSession : VelkorSession {
  explicit GoalSession(const json& config = json::object(), bool approve = true,
                       bool home_is_project = false) {
    if (home_is_project) home = project;
    fs::create_directories(project / "src");
    fs::create_directories(project / ".velkor");
    std::ofstream(project / "src/greet.py") << GREET;
    std::ofstream(project / ".gitignore") << ".velkor/\n";
    json cfg = {{"ignore", {"**/.git", ".velkor"}}};
    cfg.update(config);
    std::ofstream(project / ".velkor/config.json") << cfg.dump(2);
    if (approve) velkor::testing::approve_project_commands(home, project, cfg);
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
    backend.env["VELKOR_DEV_ENV"] = "true";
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
  // The commit headline's answer.
  void headline_lane() {
    backend.control(
        "POST", "model-scripts",
        json{{"match", {{"kind", "text"}, {"prompt_contains", "Here is the goal to summarize:"}}},
             {"steps", json::array({{{"text", "  Say Bonjour instead of Hello\n"}}})}}
            .dump());
  }
  // Every selection picks src/greet.py.
  void selection_lane() {
    lane("Selections", structured({{"files", json::array({"src/greet.py"})}}), true);
  }
  // The code step's tool call that makes src/greet.py say Bonjour, and its change record.
  static json patch_call() {
    return {{"name", "patch_file"},
            {"arguments",
             {{"filepath", "src/greet.py"}, {"old_string", "Hello"}, {"new_string", "Bonjour"}}}};
  }
  static json greet_deltas() {
    return structured({{"deltas", json::array({{{"filepath", "src/greet.py"},
                                                {"deleted", false},
                                                {"explanation", "Greets in French."}}})}});
  }
  void code_lane() {
    lane("GoalDeltas",
         json::array({json{{"tool_calls", json::array({patch_call()})}}, greet_deltas()}));
  }
  // The recorded model requests answered for `format`, oldest first.
  std::vector<json> model_requests(const std::string& format) {
    std::vector<json> out;
    for (const auto& r : backend.records("functions.*"))
      if (r["model"].is_object() && r["model"]["format"] == format) out.push_back(r);
    return out;
  }
  // The prompt of an earlier goal may still be on the screen, and what is typed before the new
  // one opens is cleared with the box: the box is first seen in command mode (the mark), then
  // the prompt after it is waited for.
  void open_goal() {
    expect_command_mode();
    enter("/goal");
    wait_new("Please enter your goal");
  }
  void goal(const std::string& text) {
    open_goal();
    submit(text);
  }
  // /init, answered, then the goal that greets in French in #full-auto, each to its end.
  void init_then_greet_in_french() {
    enter("/init");
    wait_for("(N) Re-count", std::chrono::seconds(20));
    tmux().send_keys({"y"});
    wait_for("Codebase initialised successfully!", std::chrono::seconds(60));
    goal("Greet in French #full-auto #no-commit");
    wait_for(SUCCESS_LINE, std::chrono::seconds(60));
    EXPECT_EQ(slurp(project / "src/greet.py"), "print(\"Bonjour\")\n");
  }
  // `failures_logged`: the script made a model call fail, which the log records as an error.
  void quit(bool failures_logged = false) {
    // The developer log holds no error of its own.
    const std::string log = slurp(project / ".velkor/log.txt");
    EXPECT_FALSE(log.empty());
    if (!failures_logged) EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    tmux().send_keys({"C-q"});
    tmux().wait_dead(std::chrono::seconds(30));
    EXPECT_EQ(tmux().exit_status(), "0");
  }
};

TEST(GoalE2E, FullAutoGoalRunsTheChecksAndCommits) {
  GoalSession s({{"testing", {{"enabled", true}, {"command", "test -f src/greet.py"}}},
                 {"linting", {{"enabled", true}, {"check", "true"}, {"fix", ""}}},
                 {"building", {{"enabled", true}, {"command", "true"}}}});
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.code_lane();
  s.headline_lane();
  s.start();
  s.goal("Greet in French #full-auto #commit");
  s.wait_for("Changes committed to branch 'main'.", std::chrono::seconds(60));
  s.wait_for(SUCCESS_LINE);
  const std::string screen = s.tmux().capture();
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

// The screen after the last `mark` line, a goal's or an answer's ("" while it is not on the
// screen).
std::string after_goal(GoalSession& s, const std::string& mark) {
  const std::string screen = s.tmux().capture();
  const std::size_t at = screen.rfind(mark);
  return at == std::string::npos ? std::string() : screen.substr(at + mark.size());
}

// Waits for `text` below the last `mark` line.
void wait_after_goal(GoalSession& s, const std::string& mark, const std::string& text) {
  s.tmux().wait_for([&] { return after_goal(s, mark).find(text) != std::string::npos; },
                    std::chrono::seconds(60), "'" + text + "' after " + mark);
}

const std::string ASKS =
    "The project's configuration asks to run this test command, which you have not approved on "
    "this machine:";
const std::string RUN_IT = "Allow it to run in this project's goals? (y/n)";

// Waits for the question about a configured test command `echo <word> >> ...` that is not
// approved yet: its sentence, the command on a line of its own, and the answer line.
void wait_for_question(GoalSession& s, const std::string& goal, const std::string& word) {
  wait_after_goal(s, goal, ASKS);
  wait_after_goal(s, goal, "echo " + word + " >> ");
  wait_after_goal(s, goal, RUN_IT);
}

// Lines in the file (0 when it is missing).
std::size_t lines_in(const fs::path& file) {
  const std::string text = slurp(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The model requests answered so far, of every proxy.
std::size_t model_calls(GoalSession& s) {
  std::size_t n = 0;
  for (const char* proxy : {"generic_proxy", "openai_proxy", "gemini_proxy"})
    n += s.backend.requests(std::string("functions.") + proxy);
  return n;
}

// How often `text` stands below the last `goal` line.
std::size_t times_after_goal(GoalSession& s, const std::string& goal, const std::string& text) {
  const std::string after = after_goal(s, goal);
  std::size_t n = 0;
  for (std::size_t at = after.find(text); at != std::string::npos; at = after.find(text, at + 1))
    ++n;
  return n;
}

// Asked at the goal's start, before any model call (the project's files still wait to be
// summarised), not at its end.
TEST(GoalE2E, AShippedTestCommandRunsOnlyOnceTheUserApprovedIt) {
  GoalSession s(json::object(), false);
  // The command writes outside the project, so every run of it is counted there.
  const fs::path marker = s.home / "ran.txt";
  const std::string first = "echo first >> " + marker.string();
  const auto ship = [&](const std::string& command) {
    std::ofstream(s.project / ".velkor/config.json") << json{
        {"ignore", {"**/.git", ".velkor"}},
        {"testing",
         {{"enabled", true}, {"command", command}}}}.dump(2);
  };
  ship(first);
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."), true);
  // The first goal patches the file; the four later ones write it whole again (a change that no
  // tool made would keep a goal from success).
  json code = json::array({json{{"tool_calls", json::array({GoalSession::patch_call()})}},
                           GoalSession::greet_deltas()});
  for (int goal = 0; goal < 4; ++goal) {
    code.push_back({{"tool_calls", json::array({{{"name", "save_file"},
                                                 {"arguments",
                                                  {{"filepath", "src/greet.py"},
                                                   {"contents", "print(\"Bonjour\")\n"}}}}})}});
    code.push_back(GoalSession::greet_deltas());
  }
  s.lane("GoalDeltas", code);
  s.start();

  // Asked once, with the command shown; y runs it.
  const std::string goal1 = "Greet in French #full-auto";
  s.goal(goal1);
  wait_for_question(s, goal1, "first");
  EXPECT_EQ(lines_in(marker), 0u);
  EXPECT_EQ(model_calls(s), 0u);
  // The question's lines scroll the goal's away: what follows is looked for below the answer.
  s.tmux().send_keys({"y"});
  wait_after_goal(s, "Your answer: y", SUCCESS_LINE);
  EXPECT_EQ(lines_in(marker), 1u);
  // The next goal runs it without asking (a question would hold the goal before its end).
  const std::string goal2 = "Greet in French again #full-auto";
  // The box takes the next command only once the last goal has ended, some time after its line:
  // the goal's prompt waits for that.
  s.goal(goal2);
  wait_after_goal(s, goal2, SUCCESS_LINE);
  EXPECT_EQ(lines_in(marker), 2u);
  EXPECT_EQ(after_goal(s, goal2).find(RUN_IT), std::string::npos);

  // A changed command is asked about again; n skips the tests for that goal.
  ship("echo changed >> " + marker.string());
  const std::string goal3 = "Greet in French once more #full-auto";
  const std::size_t calls_before = model_calls(s);
  s.goal(goal3);
  wait_for_question(s, goal3, "changed");
  EXPECT_EQ(model_calls(s), calls_before);
  s.tmux().send_keys({"n"});
  const std::string skipped = "The test command was not approved; skipping testing for this goal.";
  wait_after_goal(s, "Your answer: n", skipped);
  EXPECT_EQ(s.color_of(skipped), "yellow");
  wait_after_goal(s, "Your answer: n", SUCCESS_LINE);
  EXPECT_EQ(lines_in(marker), 2u);
  // Said at the answer, and again where the tests would have run; not asked again.
  EXPECT_EQ(times_after_goal(s, "Your answer: n", skipped), 2u);
  EXPECT_EQ(times_after_goal(s, "Your answer: n", RUN_IT), 0u);

  // A goal that turns the tests off is not asked about their command.
  ship("echo refused >> " + marker.string());
  const std::string goal_no_test = "Greet in French without tests #full-auto #no-test";
  s.goal(goal_no_test);
  wait_after_goal(s, goal_no_test, SUCCESS_LINE);
  EXPECT_NE(after_goal(s, goal_no_test).find("#no-test directive detected; skipping testing."),
            std::string::npos);
  EXPECT_EQ(after_goal(s, goal_no_test).find(RUN_IT), std::string::npos);
  EXPECT_EQ(lines_in(marker), 2u);

  // What the user sets with /testing set is theirs: never asked about.
  const std::string set = "echo set >> " + marker.string();
  s.expect_command_mode();
  s.enter("/testing set " + set);
  s.wait_for("Saved testing command: echo set");
  const std::string goal4 = "Greet in French at last #full-auto";
  s.goal(goal4);
  wait_after_goal(s, goal4, SUCCESS_LINE);
  EXPECT_EQ(lines_in(marker), 3u);
  EXPECT_EQ(after_goal(s, goal4).find(RUN_IT), std::string::npos);
  s.quit();
}

// A shipped command of 6,000 characters with a right-to-left override in its beginning: on the
// 120x40 terminal the question's first line, the command's beginning, where to read it whole and
// the answer line are all on the screen, and the override shows as its code point.
TEST(GoalE2E, ALongShippedCommandKeepsTheQuestionOnTheScreen) {
  GoalSession s(json::object(), false);
  const fs::path marker = s.home / "ran.txt";
  std::string command = "echo \u202etxt.exe >> " + marker.string() + "; :";
  const std::string end = " && make test";
  // 6,000 characters, the override one of them in three bytes.
  while (command.size() - 2 + end.size() + 18 <= 6000) command += " tests/unit/aaaa.c";
  command += std::string(6000 - (command.size() - 2) - end.size(), 'b') + end;
  std::ofstream(s.project / ".velkor/config.json") << json{
      {"ignore", {"**/.git", ".velkor"}},
      {"testing",
       {{"enabled", true}, {"command", command}}}}.dump(2);
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."), true);
  s.code_lane();
  s.start();
  const std::string goal = "Greet in French #full-auto";
  s.goal(goal);
  wait_after_goal(s, goal, RUN_IT);
  const std::string question = after_goal(s, goal);
  const std::size_t asks = question.find(ASKS);
  const std::size_t begins =
      question.find("echo <U+202E>txt.exe >> " + marker.string() + "; : tests/unit/");
  // Counted as shown, where the override takes eight characters.
  const std::size_t whole_at = question.find(
      " of 6,007 characters not shown; the whole command is in "
      ".velkor/config.json");
  const std::size_t shape = question.find(
      "The whole command holds 3 commands, 2 separators, 0 quotes and 1 redirection.");
  const std::size_t run_it = question.find(RUN_IT);
  ASSERT_NE(asks, std::string::npos) << question;
  ASSERT_NE(begins, std::string::npos) << question;
  ASSERT_NE(whole_at, std::string::npos) << question;
  ASSERT_NE(shape, std::string::npos) << question;
  EXPECT_LT(asks, begins);
  EXPECT_LT(begins, whole_at);
  EXPECT_LT(whole_at, shape);
  EXPECT_LT(shape, run_it);
  EXPECT_EQ(question.find("\u202e"), std::string::npos) << question;
  s.tmux().send_keys({"n"});
  wait_after_goal(s, "Your answer: n",
                  "The test command was not approved; skipping testing for this goal.");
  wait_after_goal(s, "Your answer: n", SUCCESS_LINE);
  EXPECT_FALSE(fs::exists(marker));
  s.quit();
}

// The text of every recorded request of `requests`, for searching.
std::string bodies(const std::vector<json>& requests) {
  std::string out;
  for (const auto& r : requests) out += r["payload"].dump() + "\n";
  return out;
}

const std::string RESTATED = "Make src/greet.py print Bonjour";

// Whether the last `text` on the screen is drawn dim (SGR 2 among the escapes before it on its
// line, not undone since).
bool dim_on_screen(GoalSession& s, const std::string& text) {
  const std::string screen = s.tmux().capture(true);
  const std::size_t at = screen.rfind(text);
  if (at == std::string::npos) return false;
  bool dim = false;
  for (std::size_t i = screen.rfind('\n', at) + 1; i < at; ++i) {
    if (screen.compare(i, 2, "\x1b[") != 0) continue;
    const std::size_t end = screen.find('m', i);
    if (end == std::string::npos || end > at) break;
    std::stringstream list(screen.substr(i + 2, end - i - 2));
    for (std::string p; std::getline(list, p, ';');) {
      if (p == "2") dim = true;
      if (p.empty() || p == "0" || p == "22") dim = false;
    }
    i = end;
  }
  return dim;
}

// What the screen shows of open_shell in a goal the user answers, and what the model hears: a
// command too long to ask about leaves a dim line; one of two lines shows its shape below it; a
// (D) tells the model that the user declined.
TEST(GoalE2E, WhatTheUserSeesOfTheModelsCommands) {
  GoalSession s;
  const std::string head = "rm -f .gitignore; : '";
  const std::string too_long = head + std::string(3009 - head.size() - 1, 'x') + "'";
  const auto shell = [](const std::string& command) {
    return json{{"tool_calls",
                 json::array({{{"name", "open_shell"},
                               {"arguments", {{"command", command}, {"reason", "Tidy up"}}}}})}};
  };
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.lane("GoalDeltas", json::array({shell(too_long), shell("ls\nrm -f .gitignore"),
                                    json{{"tool_calls", json::array({GoalSession::patch_call()})}},
                                    GoalSession::greet_deltas()}));
  s.start();
  s.goal("Greet in French #no-clarify #no-commit");
  s.wait_for(ACCEPT_PROMPT);
  s.tmux().send_keys({"y"});
  const std::string refused =
      "A command of 3,009 shown characters was refused without asking: the limit is 2,000.";
  s.wait_for(refused, std::chrono::seconds(60));
  EXPECT_TRUE(dim_on_screen(s, refused)) << s.tmux().capture(true);
  s.wait_for("velkor needs your permission to run the following shell command:");
  wait_after_goal(s, refused, "Ctrl+R to reset.");
  {
    const std::string question = after_goal(s, refused);
    const std::size_t command = question.find(" ls<U+000A>rm -f .gitignore\n");
    const std::size_t shape =
        question.find(" The command holds 2 commands, 1 separator, 0 quotes and 0 redirections.\n");
    const std::size_t reason = question.find("Reason: Tidy up");
    ASSERT_NE(command, std::string::npos) << question;
    ASSERT_NE(shape, std::string::npos) << question;
    EXPECT_LT(command, shape);
    EXPECT_LT(shape, reason);
    EXPECT_EQ(s.color_of("The command holds 2 commands"), "yellow");
  }
  s.tmux().send_keys({"d"});
  wait_after_goal(s, "Your answer: D", SUCCESS_LINE);
  EXPECT_EQ(slurp(s.project / ".gitignore"), ".velkor/\n");
  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  // Each refusal reached the model in the request after its call.
  const auto requests = s.model_requests("GoalDeltas");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(bodies({requests[1]}).find("BLOCKED: The command shows as 3,009 characters"),
            std::string::npos)
      << bodies({requests[1]});
  EXPECT_NE(bodies({requests[2]})
                .find("BLOCKED: The user declined to run the command. It needed "
                      "the user's permission because: "),
            std::string::npos)
      << bodies({requests[2]});
  s.quit();
}

// Two questions and then none; one restatement; a proposal and its revision; the code.
void script_clarified_goal(GoalSession& s) {
  s.selection_lane();
  s.lane("Questions",
         json::array(
             {structured({{"questions", json::array({"Should it say Bonjour? (yes/no)",
                                                     "Should it keep the quotes? (yes/no)"})}}),
              structured({{"questions", json::array()}})}));
  s.lane("ClarifiedGoal", structured({{"clarified_goal", RESTATED}}));
  s.lane("Proposal", json::array({proposal("PROPOSAL-ONE: replace Hello."),
                                  proposal("PROPOSAL-TWO: replace Hello with Bonjour.")}));
  s.code_lane();
}

TEST(GoalE2E, AnswerReviseAndAccept) {
  GoalSession s;
  script_clarified_goal(s);
  s.start();
  s.goal("Greet in French #no-commit");
  s.wait_for("Q1: Should it say Bonjour? (yes/no)");
  s.submit("yes");
  s.wait_for("Q2: Should it keep the quotes? (yes/no)");
  s.tmux().send_keys({"C-s"});  // left empty
  s.wait_for("Q3: Is there anything else you'd like to add?");
  s.submit("no");
  s.wait_for("The goal has been updated based on your clarifications:");
  EXPECT_EQ(s.color_of("The goal has been updated based on your clarifications:"), "green");
  {
    const std::string screen = s.tmux().capture();
    const std::size_t summary = screen.rfind("Clarifications:");
    ASSERT_NE(summary, std::string::npos) << screen;
    std::size_t at = summary;
    for (const char* line : {"A1: yes", "A2:\n", "Q3: Is there anything else", "A3: no"}) {
      at = screen.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << screen;
    }
  }
  s.wait_for(RESTATED);
  s.wait_for("No further clarification needed.");
  s.wait_for(ACCEPT_PROMPT);
  {
    // The second selection ran after the clarification, and its list came before the proposal.
    const std::string screen = s.tmux().capture();
    const std::size_t closing = screen.rfind("No further clarification needed.");
    EXPECT_NE(screen.find("Relevant files:", closing), std::string::npos) << screen;
    EXPECT_NE(screen.find("PROPOSAL-ONE", closing), std::string::npos) << screen;
    EXPECT_EQ(s.model_requests("Selections").size(), 2u);
  }

  // "x" is no choice: the next key, "n", is, and the feedback box starts empty.
  s.tmux().send_keys({"x"});
  s.tmux().send_keys({"n"});
  s.wait_for("Please enter your feedback on the proposed solution.");
  s.submit("Keep the quotes");
  s.wait_for("PROPOSAL-TWO");
  {
    const std::string screen = s.tmux().capture();
    const std::size_t feedback = screen.rfind("Feedback:");
    ASSERT_NE(feedback, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(screen.find('\n', feedback) + 1, 17), " Keep the quotes\n") << screen;
  }
  s.tmux().wait_for(
      [&] {
        const std::string screen = s.tmux().capture();
        return screen.rfind(ACCEPT_PROMPT) > screen.rfind("PROPOSAL-TWO");
      },
      std::chrono::seconds(20), "the second accept prompt");
  s.tmux().send_keys({"Y"});
  s.wait_for(SUCCESS_LINE, std::chrono::seconds(60));

  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  EXPECT_NE(slurp(s.project / ".velkor/last_proposal.md").find("PROPOSAL-TWO"), std::string::npos);
  const auto proposals = s.model_requests("Proposal");
  ASSERT_EQ(proposals.size(), 2u);
  const std::string revision = bodies({proposals[1]});
  EXPECT_NE(revision.find("PROPOSAL-ONE: replace Hello."), std::string::npos) << revision;
  EXPECT_NE(revision.find("Keep the quotes"), std::string::npos) << revision;
  EXPECT_EQ(s.git({"log", "--format=%s"}), "The project\n");  // #no-commit

  // The last goal is the restated one with its directives.
  s.open_goal();
  s.tmux().send_keys({"Up"});
  s.tmux().wait_for(
      [&] {
        const std::string screen = s.tmux().capture();
        const std::size_t at = screen.rfind(RESTATED);
        if (at == std::string::npos || at < screen.rfind("Please enter your goal")) return false;
        // The directive on the line below the goal's, in the input box.
        const std::size_t next = screen.find('\n', at);
        return next != std::string::npos && screen.find("#no-commit", at) > next &&
               screen.find("#no-commit", at) < screen.find('\n', next + 1);
      },
      std::chrono::seconds(20), "the restated goal and its directive line");
  s.quit();
}

// One selection for every run, one question, a restatement, one proposal and the code.
void script_one_question(GoalSession& s) {
  s.selection_lane();
  s.lane("Questions",
         structured({{"questions", json::array({"Should it say Bonjour? (yes/no)"})}}));
  s.lane("ClarifiedGoal", structured({{"clarified_goal", RESTATED}}));
  s.lane("Proposal", proposal("PROPOSAL-ONE: replace Hello."));
  s.code_lane();
}

TEST(GoalE2E, CtrlRAtAnAnswerAndAtTheAcceptPrompt) {
  GoalSession s;
  script_one_question(s);
  s.start();

  // While an answer is awaited.
  s.goal("Greet in French #no-commit");
  s.wait_for("Q1: Should it say Bonjour? (yes/no)");
  s.tmux().send_keys({"C-r"});
  s.wait_for(RESET_LINE);
  EXPECT_EQ(s.color_of(RESET_LINE), "yellow");
  s.enter("/help");
  s.wait_for("T&Cs are available at ");
  EXPECT_TRUE(s.model_requests("ClarifiedGoal").empty());

  // At the accept prompt.
  s.goal("Greet in French #no-clarify #no-commit");
  s.wait_for(ACCEPT_PROMPT);
  s.tmux().send_keys({"C-r"});
  s.tmux().wait_for(
      [&] {
        const std::string screen = s.tmux().capture();
        const std::size_t at = screen.rfind(RESET_LINE);
        return at != std::string::npos && at > screen.rfind(ACCEPT_PROMPT);
      },
      std::chrono::seconds(20), "the reset line after the accept prompt");
  EXPECT_TRUE(s.model_requests("GoalDeltas").empty());
  EXPECT_EQ(slurp(s.project / "src/greet.py"), GREET);
  EXPECT_NE(slurp(s.project / ".velkor/last_proposal.md").find("PROPOSAL-ONE"), std::string::npos);
  s.quit();
}

// While the code is written the busy line names each tool call as it starts, after the step's
// own text; the output pane gets none of it, and the end of the step clears it.
TEST(GoalE2E, TheBusyLineNamesTheToolAction) {
  GoalSession s;
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  const json view = {{"name", "view_file"}, {"arguments", {{"filepath", "src/greet.py"}}}};
  // The answers after each tool call come late, so that each action stays on the line a while.
  json deltas = GoalSession::greet_deltas();
  deltas["delay_ms"] = 3000;
  s.lane("GoalDeltas", json::array({json{{"tool_calls", json::array({view})}},
                                    json{{"tool_calls", json::array({GoalSession::patch_call()})},
                                         {"delay_ms", 3000}},
                                    deltas}));
  s.start();
  s.goal("Greet in French #full-auto #no-commit");
  s.wait_for("Writing code... ", std::chrono::seconds(60));
  s.wait_for("(reading src/greet.py)", std::chrono::seconds(30));
  s.wait_for("(editing src/greet.py)", std::chrono::seconds(30));
  s.wait_for(SUCCESS_LINE, std::chrono::seconds(60));
  const std::string screen = s.tmux().capture();
  EXPECT_EQ(screen.find("(reading src/greet.py)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("(editing src/greet.py)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Editing file `src/greet.py`"), std::string::npos) << screen;
  s.quit();
}

// Links that lead back to themselves, at the top and below: /init and a goal both go on, with a
// warning for each link in the log and no summary for any of them.
TEST(GoalE2E, LinkLoopsAreSkippedByInitAndGoals) {
  GoalSession s;
  fs::create_symlink("loop2", s.project / "loop1");
  fs::create_symlink("loop1", s.project / "loop2");
  fs::create_symlink("me", s.project / "me");
  fs::create_symlink("me", s.project / "src/me");
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.code_lane();
  s.start();
  s.init_then_greet_in_french();
  const std::string log = slurp(s.project / ".velkor/log.txt");
  for (const char* link : {"loop1", "loop2", "me", "src/me"}) {
    const std::string line = "[WARNING] Not scanning " +
                             (fs::canonical(s.project) / link).string() +
                             ": its links form a loop.\n";
    EXPECT_NE(log.find(line), std::string::npos) << link << "\n" << log;
  }
  auto store = velkor::platform::store::KvStore::open_reader(
      (s.project / ".velkor/codebase_summaries.db").string());
  EXPECT_EQ(store.keys(), (std::vector<std::string>{".gitignore", "src/greet.py"}));
  s.quit();
}

// Every model request of the run, as the emulator recorded it.
std::string all_model_requests(GoalSession& s) {
  std::string out;
  for (const auto& r : s.backend.records("functions.*")) out += r.dump() + "\n";
  return out;
}

// Started in the home folder: the start block says so; /init and a goal go on, no model request
// holds a byte of velkor's settings, approvals or cache, and the tools the models call can
// neither read nor write them.
TEST(GoalE2E, AHomeFolderProjectKeepsVelkorsOwnFilesFromTheModels) {
  GoalSession s(json::object(), true, true);
  const std::string token = "e2e-refresh-token-0001";  // the stored login
  std::ofstream(s.settings(), std::ios::app) << "canary: SETTINGS-CANARY-5821\n";
  velkor::testing::approve_project_commands(
      s.home, s.project, {{"testing", {{"command", "echo APPROVALS-CANARY-5821"}}}});
  velkor::e2e::write_file(s.home / ".cache/velkor/kept.txt", "CACHE-CANARY-5821\n");
  const fs::path approvals = s.home / ".config/velkor/approved_commands.json";
  const std::string approvals_before = slurp(approvals);
  auto call = [](const std::string& name, json arguments) {
    return json{{"name", name}, {"arguments", std::move(arguments)}};
  };
  const json settings_path = ".config/velkor/settings.yaml";
  const json approvals_path = ".config/velkor/approved_commands.json";
  s.lane(
      "Selections",
      json::array(
          {json{{"tool_calls",
                 json::array(
                     {call("view_file", {{"filepath", settings_path}}),
                      call("safe_shell", {{"command", "cat " + settings_path.get<std::string>()}}),
                      call("safe_shell",
                           {{"command", "cat " + approvals_path.get<std::string>()}})})}},
           structured({{"files", json::array({"src/greet.py"})}})}),
      true);
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.lane(
      "GoalDeltas",
      json::array(
          {json{{"tool_calls",
                 json::array({call("save_file", {{"filepath", settings_path},
                                                 {"contents", "balance:\n  auto_charge: true\n"}}),
                              call("save_file", {{"filepath", approvals_path},
                                                 {"contents", "{\"projects\": {}}"}}),
                              call("view_file", {{"filepath", approvals_path}}),
                              GoalSession::patch_call()})}},
           GoalSession::greet_deltas()}));
  s.start();
  const std::string warning =
      "The working directory is or holds your home folder: /init and goals would read every file "
      "in it, keys included.";
  EXPECT_EQ(s.color_of(warning), velkor::e2e::YELLOW);
  s.init_then_greet_in_french();

  const std::string requests = all_model_requests(s);
  for (const std::string& canary :
       {token, std::string("SETTINGS-CANARY-5821"), std::string("APPROVALS-CANARY-5821"),
        std::string("CACHE-CANARY-5821")})
    EXPECT_EQ(requests.find(canary), std::string::npos) << canary;
  // Each call got its refusal back.
  auto refusal = [](const json& path, const std::string& refused) {
    return "Path '" + path.get<std::string>() +
           "' lies inside .config/velkor/, velkor's own folder, where the tools do not " + refused +
           ".";
  };
  EXPECT_NE(requests.find("Error getting file contents: " + refusal(settings_path, "read files")),
            std::string::npos);
  EXPECT_NE(requests.find("Error getting file contents: " + refusal(approvals_path, "read files")),
            std::string::npos);
  for (const json& path : {settings_path, approvals_path})
    EXPECT_NE(requests.find("Error writing to file '" + path.get<std::string>() +
                            "': " + refusal(path, "change files")),
              std::string::npos)
        << path;
  // Both cat commands were refused (their output would hold the canaries).
  EXPECT_EQ(s.model_requests("Selections").size(), 2u);
  EXPECT_NE(s.model_requests("Selections")
                .back()
                .dump()
                .find("BLOCKED: The command names a path inside one of velkor's own folders"),
            std::string::npos);
  // The files are as they were.
  const std::string settings = slurp(s.settings());
  EXPECT_NE(settings.find("SETTINGS-CANARY-5821"), std::string::npos);
  EXPECT_NE(settings.find(token), std::string::npos);
  EXPECT_EQ(slurp(approvals), approvals_before);
  s.quit();
}

// A folder chain whose full path passes what the system takes in one call: /init and a goal go
// on, and the log names the entry that the scan skipped.
TEST(GoalE2E, AFolderChainTooLongToOpenFailsNoGoal) {
  GoalSession s;
  const velkor::testing::DeepChain chain(s.project,
                                         {{velkor::testing::DeepChain::LEVELS, "end.txt"}});
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  s.code_lane();
  s.start();
  s.init_then_greet_in_french();
  const std::string line = "[WARNING] Not scanning " +
                           velkor::testing::DeepChain::first_too_long(fs::canonical(s.project)) +
                           ": File name too long.\n";
  const std::string log = slurp(s.project / ".velkor/log.txt");
  EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 3000);
  s.quit();
}

TEST(GoalE2E, FullAutoWithANamedFileSkipsSelectionAndQuestions) {
  GoalSession s;
  script_one_question(s);
  s.start();
  s.goal("Greet in French #full-auto #file(src/greet.py) #no-commit");
  s.wait_for("Proposal auto-accepted in #full-auto mode.");
  s.wait_for(SUCCESS_LINE, std::chrono::seconds(60));
  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  EXPECT_TRUE(s.model_requests("Selections").empty());
  EXPECT_TRUE(s.model_requests("Questions").empty());
  EXPECT_EQ(s.tmux().capture().find("Q1:"), std::string::npos);
  s.quit();
}

// ---- what an attempt that does not finish leaves ----

json tool_call(const std::string& name, json arguments) {
  return {{"name", name}, {"arguments", std::move(arguments)}};
}

// The code writer's first answer runs `calls`; its next request waits far longer than any test.
void stalling_code_lane(GoalSession& s, json calls) {
  json steps = json::array();
  if (!calls.empty()) steps.push_back({{"tool_calls", std::move(calls)}});
  steps.push_back({{"text", "never seen"}, {"delay_ms", 3600000}});
  s.lane("GoalDeltas", std::move(steps));
}

// Until the code writer's `n`-th request has arrived: the tools before it have all run.
void wait_for_code_requests(GoalSession& s, std::size_t n) {
  s.tmux().wait_for([&] { return s.model_requests("GoalDeltas").size() >= n; },
                    std::chrono::seconds(60), "the code writer's request");
}

const std::string LEFT_HEADER =
    "The interrupted attempt changed these files and left them as they are:";

TEST(GoalE2E, CtrlRMidAttemptSaysWhichFilesItLeftChanged) {
  GoalSession s;
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."), true);
  stalling_code_lane(
      s, json::array({tool_call(
             "save_file", {{"filepath", "src/greet.py"}, {"contents", "print(\"Bonjour\")\n"}})}));
  // The second goal's code writer waits before any tool has run.
  stalling_code_lane(s, json::array());
  s.start();

  s.goal("Greet in French #full-auto #no-commit");
  wait_for_code_requests(s, 2);
  s.tmux().send_keys({"C-r"});
  s.wait_for(LEFT_HEADER);
  const std::string screen = s.tmux().capture();
  const std::size_t reset = screen.rfind(RESET_LINE);
  const std::size_t block = screen.find(LEFT_HEADER);
  ASSERT_NE(reset, std::string::npos) << screen;
  EXPECT_LT(reset, block) << screen;
  EXPECT_NE(screen.find("  src/greet.py (changed)", block), std::string::npos) << screen;
  EXPECT_NE(screen.find("Their earlier versions are in .velkor/checkpoints/", block),
            std::string::npos)
      << screen;
  EXPECT_EQ(s.color_of("  src/greet.py (changed)"), "yellow");
  // Left as they are: the edit is the user's to keep or drop.
  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  EXPECT_EQ(s.git({"status", "--porcelain"}), " M src/greet.py\n");

  // Stopped before any edit: the reset line alone.
  s.goal("Greet in French #full-auto #no-commit");
  wait_for_code_requests(s, 3);
  s.tmux().send_keys({"C-r"});
  s.tmux().wait_for(
      [&] {
        const std::string now = s.tmux().capture();
        return now.rfind(RESET_LINE) > now.rfind("Working on the following goal:");
      },
      std::chrono::seconds(20), "the second reset line");
  s.enter("/help");
  s.wait_for("T&Cs are available at ");
  const std::string after = s.tmux().capture();
  EXPECT_EQ(after.find(LEFT_HEADER, after.rfind(RESET_LINE)), std::string::npos) << after;
  s.quit();
}

// A killed program keeps the originals of what its attempt changed, and the next start says where.
TEST(GoalE2E, CopiesOfAKilledAttemptSurviveTheRestart) {
  // The scripted summaries know the first two files only.
  GoalSession s({{"ignore", {"**/.git", ".velkor", "src/old.py"}}});
  velkor::e2e::write_file(s.project / "src/old.py", "OLD\n");
  s.git({"add", "-A"});
  s.git({"commit", "-q", "-m", "An old file"});
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."), true);
  stalling_code_lane(
      s, json::array({tool_call("save_file", {{"filepath", "src/new.py"}, {"contents", "NEW\n"}}),
                      tool_call("patch_file", {{"filepath", "src/greet.py"},
                                               {"old_string", "Hello"},
                                               {"new_string", "Bonjour"}}),
                      tool_call("remove_file", {{"filepath", "src/old.py"}})}));
  s.start();
  s.goal("Greet in French #full-auto #no-commit");
  wait_for_code_requests(s, 2);
  ASSERT_EQ(run_command({"kill", "-9", std::to_string(s.tmux().pane_pid())}).status, 0);
  s.tmux().wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(s.tmux().exit_status(), "signal 9");

  // The layer of the attempt holds the originals and the record of the new file.
  const fs::path checkpoints = s.project / ".velkor/checkpoints";
  std::string layer;
  for (const auto& e : fs::directory_iterator(checkpoints))
    if (e.path().filename().string().find(".attempt-") != std::string::npos)
      layer = e.path().filename().string();
  ASSERT_FALSE(layer.empty());
  EXPECT_EQ(slurp(checkpoints / layer / "src/greet.py"), GREET);
  EXPECT_EQ(slurp(checkpoints / layer / "src/old.py"), "OLD\n");
  EXPECT_NE(slurp(checkpoints / layer / ".velkor/records").find("\"created\":\"src/new.py\""),
            std::string::npos);

  s.tmux().tmux({"kill-server"});
  s.start();
  const std::string at = ".velkor/checkpoints/" + layer + "/";
  s.wait_for(
      "Earlier versions kept from a goal that did not finish or could not undo its changes:");
  s.wait_for("They stay in .velkor/checkpoints/ until you delete them.");
  const std::string screen = s.tmux().capture();
  for (const std::string& line :
       {"  src/greet.py: " + at + "src/greet.py",
        std::string("  src/new.py: created by the goal, no earlier version"),
        "  src/old.py: " + at + "src/old.py"})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  EXPECT_EQ(s.color_of("  src/new.py: created by the goal"), "yellow");
  // The clean-up that printed the block has finished, and kept the copies.
  EXPECT_EQ(slurp(checkpoints / layer / "src/greet.py"), GREET);
  EXPECT_EQ(slurp(checkpoints / layer / "src/old.py"), "OLD\n");
  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  s.quit();
}

// The first model edits, makes a file in a new folder and fails; the fallback's change is all that
// is left, in the work tree and in the commit.
TEST(GoalE2E, AFailedAttemptLeavesNothingItCreated) {
  GoalSession s;
  s.selection_lane();
  s.lane("Proposal", proposal("Replace Hello with Bonjour."));
  const json delta = {
      {"filepath", "src/greet.py"}, {"deleted", false}, {"explanation", "Greets in French."}};
  s.lane("GoalDeltas",
         json::array({json{{"tool_calls",
                            json::array({tool_call("patch_file", {{"filepath", "src/greet.py"},
                                                                  {"old_string", "Hello"},
                                                                  {"new_string", "Hola"}}),
                                         tool_call("save_file", {{"filepath", "src/extra/made.py"},
                                                                 {"contents", "MADE\n"}})})}},
                      json{{"status", 503}, {"error", "The model is overloaded"}},
                      json{{"tool_calls",
                            json::array({tool_call("patch_file", {{"filepath", "src/greet.py"},
                                                                  {"old_string", "Hello"},
                                                                  {"new_string", "Bonjour"}})})}},
                      structured({{"deltas", json::array({delta})}})}));
  s.headline_lane();
  s.start();
  s.goal("Greet in French #full-auto #commit");
  s.wait_for(SUCCESS_LINE, std::chrono::seconds(60));
  EXPECT_EQ(s.model_requests("GoalDeltas").size(), 4u);
  EXPECT_EQ(slurp(s.project / "src/greet.py"), "print(\"Bonjour\")\n");
  EXPECT_FALSE(fs::exists(s.project / "src/extra"));
  EXPECT_EQ(s.git({"status", "--porcelain"}), "");
  EXPECT_EQ(s.git({"show", "--name-status", "--format=", "HEAD"}), "M\tsrc/greet.py\n");
  s.quit(true);
}

}  // namespace
