// The goal's stage drivers against the in-process backend emulator: real HTTP, the real model
// layer, tools and checkpoints, in a temporary project.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/goal/steps_support.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Entry = env::GoalRecord::ClarificationEntry;
using testing::emulator;
using Print = testing::FakeApp::Print;

// The prompt of a recorded proxy request: OpenAI's first input, the generic user message, the
// Gemini user text.
std::string prompt_of(const Json& record) {
  // Recorded requests come in two shapes: model parameters nested under "call_params", or lying
  // directly in the payload. Choosing the object once lets the lookups below serve both, and
  // binding references avoids copying the payload; they stay valid as long as the caller's record
  // does.
  const Json& payload = record["payload"];
  const Json& params = payload.contains("call_params") ? payload["call_params"] : payload;
  if (params.contains("input")) return params["input"][0]["content"].get<std::string>();
  if (params.contains("messages")) {
    // The first message with the role "user" wins, so messages with another role ahead of it are
    // skipped. A message without a role counts as an empty role.
    for (const auto& m : params["messages"])
      if (m.value("role", "") == "user") return m["content"].get<std::string>();
  }
  // This form is looked up in the payload itself, not under "call_params", and its contents may be
  // a bare string or a list of parts.
  if (payload.contains("contents")) {
    const Json& c = payload["contents"];
    if (c.is_string()) return c.get<std::string>();
    return c[0]["parts"][0]["text"].get<std::string>();
  }
  // A request of none of these shapes gives an empty prompt instead of an exception, so a search
  // in it finds nothing.
  return "";
}

// Looks for the model under "call_params" first and at the top of the payload second, and gives an
// empty string when neither place has one.
std::string model_of(const Json& record) {
  const Json& payload = record["payload"];
  if (payload.contains("call_params") && payload["call_params"].contains("model"))
    return payload["call_params"]["model"].get<std::string>();
  return payload.value("model", "");
}

// Narrows the emulator's recorded function calls to those whose route ends in "_proxy", which are
// the model requests. Order is kept, so index 0 is the first model call since the log was last
// cleared. The array is built anew on each call, so a caller that compares several entries should
// keep one result.
Json proxy_records() {
  Json out = Json::array();
  for (const auto& r : emulator().requests("functions.*")) {
    const std::string route = r.value("route", "");
    if (route.ends_with("_proxy")) out.push_back(r);
  }
  return out;
}

// Each test gets a new fixture object and with it a new project in p, while the emulator is shared
// by the whole suite. Lanes and recorded requests therefore live outside the fixture, and SetUp
// has to reset them before a test scripts its own.
class Drivers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::use_emulator(); }
  void SetUp() override {
    // The reset must come before the user is added and before the test body adds its lanes, so
    // that it only touches what earlier tests left. The new user's token and id are then copied
    // into the app, which makes the requests under that sign-in.
    testing::reset_emulator();
    auto user = emulator().add_user({{"email", "steps@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(p.app, user["id_token"].get<std::string>());
    velkor::testing::set_user_id(p.app, user["uid"].get<std::string>());
  }
  // Scripts the model's side of a conversation: "match" narrows which requests the lane answers,
  // "steps" are the replies in order, and "then" set to "repeat_last" keeps giving the last reply
  // once the steps are used up.
  void lane(Json lane) { emulator().add_model_lane(lane); }
  // A lane that repeats its last step, for the first and the last model of the purpose's list
  // only: two loops of a hundred calls show the fallback without paying for eight.
  void looping_lanes(const std::string& format, enums::LlmPurpose purpose, const Json& steps) {
    const auto models = ai::llm::get_llm_models(purpose);
    // The braces copy the two entries, so the list must have at least one model. Lanes are tied to
    // one model id each, which is why the models between them find no lane.
    for (const auto& model : {models.front(), models.back()}) {
      lane({{"match", {{"format", format}, {"model", std::string(model.id())}}},
            {"then", "repeat_last"},
            {"steps", steps}});
    }
  }
  template <class F>
  void run(F&& driver) {
    // The driver is passed as a callable and started here, so its closure outlives the whole run
    // and its captured references stay valid. An exception is not caught and fails the test.
    rt::run_until_complete(driver());
  }
  // Turns a failing run into its message. An empty result stands for a run that ended without an
  // exception, so tests check for non-empty text to prove a failure.
  std::string error_of_run(std::function<rt::Async<void>()> driver) {
    try {
      rt::run_until_complete(driver());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  testing::StepProject p;
};

// ---- selection ----

TEST_F(Drivers, NamedFilesMeanNoSelection) {
  // With files named by the user, the stage must end before it shows a busy message, prints or
  // sends a request, and must leave the issue's file list as it was.
  p.issue->user_lists->files = {"src/greet.py"};
  p.issue->files = {"src/greet.py"};
  run([&] { return goal_pipeline::run_pick_files(p.app); });
  EXPECT_TRUE(p.app.busy_messages.empty());
  EXPECT_TRUE(p.app.prints.empty());
  EXPECT_TRUE(proxy_records().empty());
  EXPECT_EQ(p.issue->files, Strings{"src/greet.py"});
}

// The first reply selects nothing, which triggers a second request. Of the five paths in the
// second reply only one survives: the repeated src/greet.py is kept once, while the parent path,
// the folder "src" and the absolute path are dropped, each with its own debug line.
TEST_F(Drivers, EmptySelectionIsRetriedOnce) {
  lane({{"match", {{"format", "Selections"}, {"kind", "tools"}}},
        {"steps",
         {{{"structured", {{"files", Json::array()}}}},
          {{"structured",
            {{"files", {"src/greet.py", "src/greet.py", "../x", "src", "/etc/passwd"}}}}}}}});
  // The capture has to exist before the driver runs, or the lines checked below would not be
  // collected.
  testing::LogCapture log;
  run([&] { return goal_pipeline::run_pick_files(p.app); });
  // One busy message covers both attempts; the retry shows only in the log and in the two recorded
  // requests.
  EXPECT_EQ(p.app.busy_messages, Strings{"Identifying relevant files"});
  EXPECT_EQ(p.issue->files, Strings{"src/greet.py"});
  EXPECT_EQ(p.app.prints,
            (std::vector<Print>{{"\nRelevant files:", "bold"}, {"  - src/greet.py", "blue"}}));
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO] No files selected in first attempt. Retrying file selection.\n"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] Relevant files: ['src/greet.py']\n"), std::string::npos);
  for (const char* dropped : {"../x", "src", "/etc/passwd"})
    EXPECT_NE(text.find(std::string("[DEBUG] Dropped selected path that is not a file of the "
                                    "codebase: ") +
                        dropped + "\n"),
              std::string::npos);
  const Json records = proxy_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(model_of(records[0]), "google/gemini-2.5-flash");
}

// The repeated step answers the first attempt and the retry alike. After two empty answers the
// earlier selection is not kept: the list goes from src/util.py to empty, and the user is told
// that no relevant files were found.
TEST_F(Drivers, BothSelectionsEmpty) {
  lane({{"match", {{"format", "Selections"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"files", Json::array()}}}}}}});
  p.issue->files = {"src/util.py"};
  run([&] { return goal_pipeline::run_pick_files(p.app); });
  // The issue already had files before the run, so the busy text speaks of recompiling, where a
  // first selection speaks of identifying.
  EXPECT_EQ(p.app.busy_messages, Strings{"Recompiling list of relevant files"});
  EXPECT_EQ(p.issue->files, Strings{});
  EXPECT_EQ(p.app.prints, (std::vector<Print>{{"\nNo relevant files identified.", "yellow"}}));
}

TEST_F(Drivers, SecondSelectionSeesTheRestatedGoalAndTheFirstSelection) {
  // The lane matches only a prompt that contains "Bonjour", a word that stands in the restated
  // goal alone, so getting this reply at all already depends on the restatement reaching the
  // model.
  lane({{"match", {{"format", "Selections"}, {"prompt_contains", "Bonjour"}}},
        {"steps", {{{"structured", {{"files", {"src/greet.py", "README.md"}}}}}}}});
  p.issue->files = {"src/greet.py"};
  p.issue->clarification = std::vector<Entry>{{"French? (yes/no)", "yes"}};
  p.issue->clarified_goal = "Greet with Bonjour.";
  run([&] { return goal_pipeline::run_pick_files(p.app); });
  EXPECT_EQ(p.app.busy_messages, Strings{"Recompiling list of relevant files"});
  EXPECT_EQ(p.issue->files, (Strings{"src/greet.py", "README.md"}));
  const std::string prompt = prompt_of(proxy_records()[0]);
  // Once a restated goal exists it takes the place of the original goal in the prompt, and the raw
  // questions and answers are left out because the restatement already covers them.
  EXPECT_NE(prompt.find("# Goal\nGreet with Bonjour.\n"), std::string::npos);
  EXPECT_EQ(prompt.find("# Clarification\n"), std::string::npos);
  EXPECT_NE(prompt.find("# Detailed File Summaries"), std::string::npos);
}

TEST_F(Drivers, FailingModelsLeaveTheSelection) {
  // Without a "match" the lane is not tied to a format or a model, so the fallback models meet the
  // same error and the stage runs out of models to try.
  lane({{"then", "repeat_last"}, {"steps", {{{"error", "boom"}}}}});
  p.issue->files = {"src/util.py"};
  EXPECT_FALSE(error_of_run([&] { return goal_pipeline::run_pick_files(p.app); }).empty());
  // A selection may replace the list only after a reply has arrived; on failure the earlier files
  // must still be there for the next run.
  EXPECT_EQ(p.issue->files, Strings{"src/util.py"});
  EXPECT_TRUE(p.app.prints.empty());
}

// ---- questions ----

TEST_F(Drivers, NoRoundsMeansNoRequest) {
  // Calls the inner loop directly, since the limit on rounds is its parameter. With a limit of
  // zero it goes straight to the closing steps.
  run([&] { return goal_pipeline::detail::run_question_rounds(p.app, 0); });
  EXPECT_TRUE(proxy_records().empty());
  EXPECT_EQ(p.app.prints, (std::vector<Print>{{"\nNo further clarification needed.", "green"}}));
  // Comparing with an empty vector also proves that the optional is set: an unset optional would
  // not be equal. The stage thus records "asked, nothing to clarify", and the goal itself becomes
  // the clarified goal.
  EXPECT_EQ(p.issue->clarification, std::vector<Entry>{});
  EXPECT_EQ(p.issue->clarified_goal, "Greet in French.");
  EXPECT_EQ(p.app.input_mode, enums::InputMode::COMMAND);
}

TEST_F(Drivers, NothingAsked) {
  // An empty question list ends the rounds after a single request. No lane is scripted for a
  // restatement, because without answers there is nothing to restate.
  lane({{"match", {{"format", "Questions"}}},
        {"steps", {{{"structured", {{"questions", Json::array()}}}}}}});
  run([&] { return goal_pipeline::run_question_goal(p.app); });
  EXPECT_EQ(p.app.prints, (std::vector<Print>{{"\nNo further clarification needed.", "green"}}));
  EXPECT_EQ(p.issue->clarification, std::vector<Entry>{});
  EXPECT_EQ(p.issue->clarified_goal, "Greet in French.");
  EXPECT_EQ(p.app.busy_messages, Strings{"Thinking about the goal"});
  // Input has to be handed back to the user once the stage is over, and just once even though no
  // question was put.
  EXPECT_EQ(p.app.enable_calls, 1);
  EXPECT_EQ(model_of(proxy_records()[0]), "gpt-5-mini");
}

TEST_F(Drivers, TwoRoundsWithRestatements) {
  lane({{"match", {{"format", "Questions"}}},
        {"steps",
         {{{"structured", {{"questions", {"French? (yes/no)", "Formal? (yes/no)"}}}}},
          {{"structured", {{"questions", {"Exclamation mark? (yes/no)"}}}}}}}});
  // One restatement follows each round of answers, so this lane needs as many steps as the
  // questions lane.
  lane({{"match", {{"format", "ClarifiedGoal"}}},
        {"steps",
         {{{"structured", {{"clarified_goal", "Say Bonjour."}}}},
          {{"structured", {{"clarified_goal", "Say Bonjour!"}}}}}}});
  // Answers are taken in order across both rounds. The driver adds its own closing question to
  // each round, so round one takes three (two questions plus one) and round two takes two (one
  // plus one), five in all.
  p.app.answers = {"yes", "", "more", "yes", "no"};
  run([&] { return goal_pipeline::run_question_goal(p.app); });
  // The entries of both rounds are joined into one list. An empty answer is kept as an entry
  // instead of being skipped, which keeps later numbers in step with the questions.
  EXPECT_EQ(p.issue->clarification,
            (std::vector<Entry>{{"French? (yes/no)", "yes"},
                                {"Formal? (yes/no)", ""},
                                {"Is there anything else you'd like to add?", "more"},
                                {"Exclamation mark? (yes/no)", "yes"},
                                {"Is there anything else you'd like to add?", "no"}}));
  EXPECT_EQ(p.issue->clarified_goal, "Say Bonjour!");
  EXPECT_EQ(p.app.wait_modes, std::vector<enums::InputMode>(5, enums::InputMode::WAITING_FOR_TEXT));
  // The screen numbering restarts each round; the prompt's history runs on.
  const std::vector<Print> want_round_2 = {
      {"\nPlease provide answers to the following questions (Ctrl+S/Ctrl+Enter to submit, Ctrl+R "
       "to reset):",
       "default"},
      {"\nQ1: Exclamation mark? (yes/no)", "default"},
      {"\nQ2: Is there anything else you'd like to add?", "default"},
      {"\nClarifications:", "underline"},
      {"\nQ1: Exclamation mark? (yes/no)", "default"},
      {"A1: yes", "blue"},
      {"\nQ2: Is there anything else you'd like to add?", "default"},
      {"A2: no", "blue"}};
  const auto& prints = p.app.prints;
  // Searches for the expected prints as one unbroken run, so their order and adjacency are checked
  // while whatever round one printed before them is left open.
  const auto at =
      std::search(prints.begin(), prints.end(), want_round_2.begin(), want_round_2.end());
  EXPECT_NE(at, prints.end());
  EXPECT_EQ(prints.back(), (Print{"\nNo further clarification needed.", "green"}));
  // Two rounds use up the limit: the model is not asked a third time, so the fifth answer
  // reaches only the second restatement, whose history numbers all five entries.
  Strings question_prompts, restate_prompts;
  // Both kinds of request share one log, so they are sorted by the format recorded with each.
  // Order within a kind is kept, which makes index 1 the second round.
  for (const auto& r : proxy_records()) {
    const std::string format = r["model"].value("format", "");
    if (format == "Questions") question_prompts.push_back(prompt_of(r));
    if (format == "ClarifiedGoal") restate_prompts.push_back(prompt_of(r));
  }
  ASSERT_EQ(question_prompts.size(), 2u);
  // The second question request carries the three entries of round one, and the empty answer
  // appears as a bare "A2: " line.
  EXPECT_NE(question_prompts[1].find("# Clarification History\n\nQ1: French? (yes/no)\nA1: yes\n\n"
                                     "Q2: Formal? (yes/no)\nA2: \n\n"
                                     "Q3: Is there anything else you'd like to add?\nA3: more\n\n"),
            std::string::npos)
      << question_prompts[1];
  // Round two has not been answered when this prompt is built, so numbering must stop at three.
  EXPECT_EQ(question_prompts[1].find("Q4:"), std::string::npos);
  ASSERT_EQ(restate_prompts.size(), 2u);
  EXPECT_NE(restate_prompts[1].find("Q4: Exclamation mark? (yes/no)\nA4: yes\n\n"
                                    "Q5: Is there anything else you'd like to add?\nA5: no"),
            std::string::npos)
      << restate_prompts[1];
}

TEST_F(Drivers, CancelledDuringTheSecondRoundKeepsRoundOne) {
  lane({{"match", {{"format", "Questions"}}},
        {"steps",
         {{{"structured", {{"questions", {"French? (yes/no)"}}}}},
          {{"structured", {{"questions", {"Formal? (yes/no)"}}}}}}}});
  lane({{"match", {{"format", "ClarifiedGoal"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"clarified_goal", "Say Bonjour."}}}}}}});
  // Three answers for four questions: round one uses "yes" and the empty one, round two's first
  // question uses the last. The closing question of round two then waits with no answer, which is
  // the point where the test cancels.
  p.app.answers = {"yes", "", "yes"};
  bool cancelled = false;
  // The closure of this coroutine is a temporary that lives until the end of the full expression.
  // The run finishes inside that expression, so the captured references stay valid throughout.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(goal_pipeline::run_question_goal(p.app));
    // Polls until the fourth wait for input has begun, two waits for each round. The bound on the
    // loop turns a driver that never gets there into a failed test instead of an endless one.
    for (int i = 0; i < 100000 && p.app.wait_modes.size() < 4; ++i) co_await rt::sleep(0.001);
    task.cancel();
    // The task must be awaited after the cancel request, since the checks below are meaningful
    // only when it has really ended.
    cancelled = co_await testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(cancelled);
  // Round two's first question was answered but is not among the entries: a round is stored as a
  // whole when it is complete, so cancelling loses only the current round.
  EXPECT_EQ(p.issue->clarification->size(), 2u);
  int restatements = 0;
  // The comparison gives 0 or 1, so the sum counts the restatement requests. Only round one got as
  // far as being restated.
  for (const auto& r : proxy_records())
    restatements += r["model"].value("format", "") == "ClarifiedGoal";
  EXPECT_EQ(restatements, 1);
}

TEST_F(Drivers, ALoopWithoutAFinalReplyFailsTheQuestions) {
  // The first and last models' loops use up their calls without a final reply (those between get
  // no answer at all): each is tried, and the step fails naming the limit.
  looping_lanes(
      "Questions", enums::LlmPurpose::QUESTION_GOAL,
      {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "src/util.py"}}}}}}}});
  const std::string error = error_of_run([&] { return goal_pipeline::run_question_goal(p.app); });
  // Only the end of the message is compared, so the text before it may vary.
  EXPECT_TRUE(error.ends_with("the model gave no valid final answer in 100 tool calls.")) << error;
  std::set<std::string> models;
  for (const auto& r : proxy_records()) models.insert(model_of(r));
  // More than one model in the requests proves that running out of calls moves the step on to
  // another model instead of ending it at once.
  EXPECT_GT(models.size(), 1u);
}

// ---- restatement ----

TEST_F(Drivers, RestatementTable) {
  struct Case {
    std::string name;
    Strings directives;
    // The clarified goal before the run. Left unset, the reply is compared with the goal itself.
    std::optional<std::string> previous;
    Json reply;
    // What the issue keeps, always the bare reply text. Directives are not mixed into it, so a
    // later restatement compares goal text with goal text.
    std::string stored;
    std::vector<Print> prints;
    // What is kept as the last goal, with the directives appended one to a line. In the second
    // case "Say Bonjour." is stored, while the last goal becomes "Say
    // Bonjour.\n#no-commit\n#file(src/greet.py)". Empty means that an unchanged goal was not
    // saved.
    std::string last_goal;
  };
  const std::vector<Case> cases = {
      {"changed",
       {},
       "Greet in French.",
       {{"clarified_goal", "# Goal\nSay *Bonjour*."}},
       "# Goal\nSay *Bonjour*.",
       {{"\nThe goal has been updated based on your clarifications:\n", "green"},
        {"# Goal\nSay *Bonjour*.", "markdown"}},
       "# Goal\nSay *Bonjour*."},
      {"directives",
       {"#no-commit", "#file(src/greet.py)"},
       "Greet in French.",
       {{"clarified_goal", "Say Bonjour."}},
       "Say Bonjour.",
       {{"\nThe goal has been updated based on your clarifications:\n", "green"},
        {"Say Bonjour.\n#no-commit\n#file(src/greet.py)", "markdown"}},
       "Say Bonjour.\n#no-commit\n#file(src/greet.py)"},
      {"unchanged",
       {},
       "Greet in French.",
       {{"clarified_goal", "Greet in French."}},
       "Greet in French.",
       {{"\nThe goal remains unchanged after clarification.", "yellow"}},
       ""},
      {"second round compares with the first restatement",
       {},
       "Say Bonjour.",
       {{"clarified_goal", "Say Bonjour."}},
       "Say Bonjour.",
       {{"\nThe goal remains unchanged after clarification.", "yellow"}},
       ""},
      {"absent previous falls back to the goal",
       {},
       std::nullopt,
       {{"clarified_goal", "Greet in French."}},
       "Greet in French.",
       {{"\nThe goal remains unchanged after clarification.", "yellow"}},
       ""},
  };
  for (const auto& c : cases) {
    // Each case has its own project, because prints, busy messages and the saved goal file would
    // otherwise carry over. The sign-in is borrowed from the fixture's app, so no further user is
    // needed.
    testing::StepProject q;
    velkor::testing::set_id_token(q.app, p.app.firebase_id_token);
    velkor::testing::set_user_id(q.app, p.app.user_id);
    // The lane of the case before and its requests must go first, so that this case gets its own
    // reply and the count of one request below covers this case only.
    emulator().clear_model_lanes();
    emulator().clear_requests();
    lane({{"match", {{"format", "ClarifiedGoal"}, {"kind", "structured"}}},
          {"steps", {{{"structured", c.reply}}}}});
    q.issue->directives = c.directives;
    q.issue->clarified_goal = c.previous;
    q.issue->clarification = std::vector<Entry>{{"French? (yes/no)", "yes"}};
    rt::run_until_complete(goal_pipeline::run_restate_goal(q.app));
    EXPECT_EQ(q.issue->clarified_goal, c.stored) << c.name;
    EXPECT_EQ(q.app.prints, c.prints) << c.name;
    EXPECT_EQ(q.app.busy_messages, Strings{"Refining goal based on clarifications"}) << c.name;
    EXPECT_EQ(q.app.last_goal, c.last_goal) << c.name;
    const fs::path saved = q.project.root() / ".velkor/last_goal.txt";
    // A missing file is read as empty text, which lets one comparison serve both the cases that
    // save a goal and those that do not.
    EXPECT_EQ(fs::exists(saved) ? testing::TempProject::read(saved) : "", c.last_goal) << c.name;
    const Json records = proxy_records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["route"], "functions.openai_proxy");
    EXPECT_EQ(model_of(records[0]), "gpt-5-nano");
    EXPECT_NE(prompt_of(records[0]).find("# Clarifications\nQ1: French? (yes/no)\nA1: yes\n"),
              std::string::npos);
  }
}

TEST_F(Drivers, FailingRestatementKeepsThePreviousText) {
  lane({{"then", "repeat_last"}, {"steps", {{{"error", "boom"}}}}});
  // A text other than the goal shows that the earlier restatement survives the failure and is not
  // reset to the original goal.
  p.issue->clarified_goal = "Earlier.";
  EXPECT_FALSE(error_of_run([&] { return goal_pipeline::run_restate_goal(p.app); }).empty());
  EXPECT_EQ(p.issue->clarified_goal, "Earlier.");
  EXPECT_TRUE(p.app.prints.empty());
}

// ---- proposal ----

Json proposal_step(const std::string& text, Strings files = {"src/greet.py"}) {
  // The fixed dev_time of 2 is what the accepted proposal is checked against. The default file
  // differs from the files some tests start with, so a change to the list would show.
  return {{"structured", {{"text", text}, {"files", files}, {"dev_time", 2}}}};
}

TEST_F(Drivers, AutoAcceptedProposal) {
  lane({{"match", {{"format", "Proposal"}}},
        {"steps", {proposal_step("# Plan\nSay Bonjour.", {"README.md", "../x"})}}});
  // The proposal's files are added to this list, not put in its place: src/greet.py stays first,
  // README.md is appended, and "../x" is dropped because it is no file of the project.
  p.issue->files = {"src/greet.py"};
  // The second argument accepts the proposal without asking, so no choices are scripted.
  run([&] { return goal_pipeline::run_plan_solution(p.app, true); });
  EXPECT_EQ(p.app.prints,
            (std::vector<Print>{{"\nHere's the proposed solution:\n", "bold"},
                                {"# Plan\nSay Bonjour.", "markdown"},
                                {"\nProposal auto-accepted in #full-auto mode.", "yellow"}}));
  EXPECT_EQ(p.issue->proposal, "# Plan\nSay Bonjour.");
  EXPECT_EQ(p.issue->dev_time, Json(2));
  EXPECT_EQ(p.issue->files, (Strings{"src/greet.py", "README.md"}));
  EXPECT_EQ(testing::TempProject::read(p.project.root() / ".velkor/last_proposal.md"),
            "# Plan\nSay Bonjour.");
  EXPECT_EQ(model_of(proxy_records()[0]), "gpt-5-mini");
}

TEST_F(Drivers, RevisedTwiceThenAccepted) {
  lane({{"match", {{"format", "Proposal"}}},
        {"steps", {proposal_step("Plan A"), proposal_step("Plan B"), proposal_step("Plan C")}}});
  // Files named by the user are binding. Every proposal here names src/greet.py, yet the issue's
  // list must still hold only src/util.py at the end.
  p.issue->user_lists->files = {"src/util.py"};
  p.issue->files = {"src/util.py"};
  // Two refusals and one acceptance need three proposals, and each refusal takes one of the
  // feedback texts below.
  p.app.choices = {"n", "n", "y"};
  p.app.answers = {"Use Bonjour.", "Add an exclamation mark."};
  run([&] { return goal_pipeline::run_plan_solution(p.app); });
  EXPECT_EQ(p.issue->proposal, "Plan C");
  EXPECT_EQ(p.issue->files, Strings{"src/util.py"});
  EXPECT_EQ(p.app.busy_messages,
            (Strings{"Working on a solution", "Updating the solution", "Updating the solution"}));
  std::vector<std::string> prompts;
  for (const auto& r : proxy_records())
    if (r["model"].value("format", "") == "Proposal") prompts.push_back(prompt_of(r));
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].find("# Previous Proposal"), std::string::npos);
  // A revision sees only the latest proposal and the feedback on it. The third prompt holds Plan B
  // and its feedback, while Plan A and the first feedback are gone, so the prompt does not grow
  // with each round.
  EXPECT_NE(prompts[2].find(
                "\n# Previous Proposal\nPlan B\n\n# User Feedback\nAdd an exclamation mark.\n"),
            std::string::npos);
  EXPECT_EQ(prompts[2].find("Plan A"), std::string::npos);
  EXPECT_EQ(prompts[2].find("Use Bonjour."), std::string::npos);
  EXPECT_EQ(testing::TempProject::read(p.project.root() / ".velkor/last_proposal.md"), "Plan C");
  EXPECT_EQ(p.app.input_mode, enums::InputMode::COMMAND);
  // Each answer is echoed under its question, as every other question's is.
  Strings echoed;
  // Starts at 1 because each echo is checked against the print just before it. The choices given
  // as "n" and "y" are echoed in upper case.
  for (std::size_t i = 1; i < p.app.prints.size(); ++i) {
    if (!p.app.prints[i].text.starts_with("\nYour answer: ")) continue;
    EXPECT_EQ(p.app.prints[i - 1].text, "\nCtrl+R to reset.");
    echoed.push_back(p.app.prints[i].text);
  }
  EXPECT_EQ(echoed, (Strings{"\nYour answer: N", "\nYour answer: N", "\nYour answer: Y"}));
}

TEST_F(Drivers, EmptyFeedbackSendsNoBlock) {
  lane({{"match", {{"format", "Proposal"}}},
        {"steps", {proposal_step("Plan A"), proposal_step("Plan B")}}});
  p.app.choices = {"n", "y"};
  // Refusing with empty feedback still asks for a new proposal, but the prompt then has no block
  // with the previous one, just like a first request.
  p.app.answers = {""};
  run([&] { return goal_pipeline::run_plan_solution(p.app); });
  EXPECT_EQ(p.issue->proposal, "Plan B");
  for (const auto& r : proxy_records())
    EXPECT_EQ(prompt_of(r).find("# Previous Proposal"), std::string::npos);
}

TEST_F(Drivers, CancelledAtTheChoice) {
  lane({{"match", {{"format", "Proposal"}}},
        {"steps", {proposal_step("Plan A"), proposal_step("Plan B")}}});
  // Plan A is refused with feedback, and the run is cancelled while the choice on Plan B is open.
  p.app.choices = {"n", "cancel"};
  p.app.answers = {"Change it."};
  // The cancellation is caught and rethrown as a runtime error with a known text, so that
  // error_of_run can tell it from any other failure.
  EXPECT_EQ(error_of_run([&]() -> rt::Async<void> {
              try {
                co_await goal_pipeline::run_plan_solution(p.app);
              } catch (const rt::Cancelled&) {
                throw rt::RuntimeError("cancelled");
              }
            }),
            "cancelled");
  // The file is written as soon as a proposal is shown, the issue's field only on acceptance. A
  // cancelled choice therefore leaves Plan B on disk and no proposal in the issue.
  EXPECT_FALSE(p.issue->proposal.has_value());
  EXPECT_EQ(testing::TempProject::read(p.project.root() / ".velkor/last_proposal.md"), "Plan B");
}

// ---- code ----

TEST_F(Drivers, CodeIsWrittenUnderANewCheckpoint) {
  // Json::array fixes the outer level as a list. Bare braces can be read as an object when their
  // elements look like key and value pairs.
  const Json deltas = Json::array(
      {{{"filepath", "src/greet.py"}, {"deleted", false}, {"explanation", "Greets in French."}}});
  // The scripted model first views the file, then patches it, and only then gives its final
  // answer, so the edit is made by the real tool and not by the reply.
  lane(
      {{"match", {{"format", "GoalDeltas"}, {"kind", "tools"}}},
       {"steps",
        {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "src/greet.py"}}}}}}},
         {{"tool_calls",
           {{{"name", "patch_file"},
             {"arguments",
              {{"filepath", "src/greet.py"},
               {"old_string", "Hello"},
               {"new_string", "Bonjour"}}}}}}},
         {{"structured", {{"deltas", deltas}}}}}}});
  p.issue->files = {"src/greet.py"};
  run([&] { return goal_pipeline::run_implement_goal(p.app); });
  EXPECT_EQ(p.app.busy_messages, Strings{"Writing code"});
  EXPECT_EQ(testing::TempProject::read(p.project.root() / "src/greet.py"),
            "def greet():\n    return 'Bonjour'\n");
  EXPECT_EQ(p.issue->deltas, deltas);
  ASSERT_TRUE(p.issue->checkpoint_id().has_value());
  // The checkpoint holds the text from before the patch, which proves that it was taken before the
  // model's tools touched the file.
  EXPECT_EQ(testing::TempProject::read(p.project.root() / ".velkor/checkpoints" /
                                       *p.issue->checkpoint_id() / "src/greet.py"),
            "def greet():\n    return 'Hello'\n");
}

TEST_F(Drivers, CheckpointFailureIsLoggedAndTheStageGoesOn) {
  fs::create_directories(p.project.root() / ".velkor");
  // A plain file sits where the checkpoint folder belongs, so creating a checkpoint under it must
  // fail.
  testing::TempProject::write(p.project.root() / ".velkor/checkpoints", "not a folder");
  lane({{"then", "repeat_last"}, {"steps", {{{"error", "boom"}}}}});
  testing::LogCapture log;
  const std::string error = error_of_run([&] { return goal_pipeline::run_implement_goal(p.app); });
  // The model step still ran after the logged checkpoint failure.
  EXPECT_FALSE(error.empty());
  const std::string text = log.text();
  // The warning about a model call can only come from the model step, so it shows that the stage
  // went on after the failed checkpoint.
  EXPECT_NE(text.find("[WARNING] LLM call with"), std::string::npos) << text;
  const std::string line = "[ERROR] Error creating a checkpoint before writing code: ";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and the last match being the same place means the error was logged exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_EQ(p.issue->deltas, Json::array());
}

// A code step whose answer never fits its schema: each model's attempt gives up after its calls
// and undoes its own edits, the next model is tried, and the step fails naming the limit and the
// last problem.
TEST_F(Drivers, AnAnswerThatNeverFitsFailsTheCode) {
  // The first call saves a new file; the lane then repeats a final response whose delta has a
  // filepath but lacks "deleted" and "explanation". Each such answer is refused and uses up a call
  // until the limit is reached.
  looping_lanes("GoalDeltas", enums::LlmPurpose::IMPLEMENT_GOAL,
                {{{"tool_calls",
                   {{{"name", "save_file"},
                     {"arguments", {{"filepath", "src/new.py"}, {"contents", "X = 2\n"}}}}}}},
                 {{"tool_calls",
                   {{{"name", "final_response"},
                     {"arguments", {{"deltas", {{{"filepath", "src/new.py"}}}}}}}}}}});
  p.issue->files = {"src/greet.py"};
  const std::string error = error_of_run([&] { return goal_pipeline::run_implement_goal(p.app); });
  EXPECT_TRUE(
      error.ends_with("the model gave no valid final answer in 100 tool calls (last "
                      "problem: deltas.0.deleted: Field required; deltas.0.explanation: "
                      "Field required)."))
      << error;
  // The file was really written during the attempts, so its absence shows that a failed attempt
  // takes back its own edits.
  EXPECT_FALSE(fs::exists(p.project.root() / "src/new.py"));
  std::set<std::string> models;
  for (const auto& r : proxy_records()) models.insert(model_of(r));
  EXPECT_GT(models.size(), 1u);
  EXPECT_EQ(p.issue->deltas, Json::array());
}

// ---- routing ----

struct Route {
  // Serves only as the label in failure messages. The tests set the family and thinking level
  // directly, so no directive is parsed here.
  std::string directives;
  std::optional<enums::LlmFamily> family;
  enums::ThinkingLevel thinking;
};
// Both routing tests index their expected values by position in this list, so a new or moved entry
// needs the same change in each of their tables.
const std::vector<Route> ROUTES = {
    {"none", std::nullopt, enums::ThinkingLevel::DEFAULT},
    {"#thinking(more)", std::nullopt, enums::ThinkingLevel::MORE},
    {"#thinking(fast)", std::nullopt, enums::ThinkingLevel::FAST},
    {"#llm-family(anthropic)", enums::LlmFamily::ANTHROPIC, enums::ThinkingLevel::DEFAULT},
    {"#llm-family(xai) #thinking(more)", enums::LlmFamily::XAI, enums::ThinkingLevel::MORE},
};

// "<route> <model>" of a request, with the reasoning effort when the request has one.
std::string route_of(const Json& record) {
  // Condenses a request into one comparable line, such as "openai_proxy gpt-5-mini effort high".
  // The family appears only when the payload names one, as generic_proxy requests do.
  const Json& payload = record["payload"];
  std::string out = record["route"].get<std::string>().substr(std::string("functions.").size());
  if (payload.contains("llm_family")) out += " " + payload["llm_family"].get<std::string>();
  out += " " + model_of(record);
  // The value comes back as a temporary, and binding it to a const reference keeps it alive to the
  // end of the function. Without parameters it is an empty object, so no effort is added.
  const Json& params = payload.value("call_params", Json::object());
  if (params.contains("reasoning")) out += " effort " + params["reasoning"].value("effort", "");
  return out;
}

TEST_F(Drivers, RoutingOfTheRestatement) {
  // The first three rows are equal because the thinking level does not change the model of a
  // restatement; only the family does.
  const std::vector<std::string> want = {"openai_proxy gpt-5-nano", "openai_proxy gpt-5-nano",
                                         "openai_proxy gpt-5-nano",
                                         "generic_proxy OPENROUTER anthropic/claude-3.5-haiku",
                                         "generic_proxy OPENROUTER x-ai/grok-3-mini"};
  lane({{"match", {{"format", "ClarifiedGoal"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"clarified_goal", "Greet in French."}}}}}}});
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    emulator().clear_requests();
    p.issue->llm_family = ROUTES[i].family;
    p.issue->thinking = ROUTES[i].thinking;
    run([&] { return goal_pipeline::run_restate_goal(p.app); });
    const Json records = proxy_records();
    ASSERT_EQ(records.size(), 1u) << ROUTES[i].directives;
    EXPECT_EQ(route_of(records[0]), want[i]) << ROUTES[i].directives;
  }
}

TEST_F(Drivers, RoutingOfTheStepsWithTools) {
  // selection, questions, proposal, code
  const std::vector<std::vector<std::string>> want = {
      {"generic_proxy OPENROUTER google/gemini-2.5-flash", "openai_proxy gpt-5-mini",
       "openai_proxy gpt-5-mini effort high", "openai_proxy gpt-5-mini effort high"},
      {"generic_proxy OPENROUTER google/gemini-2.5-flash", "openai_proxy gpt-5-mini",
       "openai_proxy gpt-5", "openai_proxy gpt-5"},
      {"generic_proxy OPENROUTER google/gemini-2.5-flash", "openai_proxy gpt-5-mini",
       "openai_proxy gpt-5-mini", "openai_proxy gpt-5-mini"},
      {"generic_proxy OPENROUTER anthropic/claude-sonnet-4",
       "generic_proxy OPENROUTER anthropic/claude-3.5-haiku",
       "generic_proxy OPENROUTER anthropic/claude-sonnet-4",
       "generic_proxy OPENROUTER anthropic/claude-sonnet-4"},
      {"generic_proxy OPENROUTER x-ai/grok-3-mini", "generic_proxy OPENROUTER x-ai/grok-3-mini",
       "generic_proxy OPENROUTER x-ai/grok-4", "generic_proxy OPENROUTER x-ai/grok-4"}};
  // The replies are chosen so that each step needs exactly one request: a non-empty selection
  // avoids the retry, and an empty question list avoids a restatement. They repeat because every
  // route runs all the steps again.
  lane({{"match", {{"format", "Selections"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"files", {"src/greet.py"}}}}}}}});
  lane({{"match", {{"format", "Questions"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"questions", Json::array()}}}}}}});
  lane({{"match", {{"format", "Proposal"}}},
        {"then", "repeat_last"},
        {"steps", {proposal_step("Plan")}}});
  lane({{"match", {{"format", "GoalDeltas"}}},
        {"then", "repeat_last"},
        {"steps", {{{"structured", {{"deltas", Json::array()}}}}}}});
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    emulator().clear_requests();
    // The selection of the previous route would otherwise still be set, and each route is meant to
    // begin with a first selection.
    p.issue->files.clear();
    p.issue->llm_family = ROUTES[i].family;
    p.issue->thinking = ROUTES[i].thinking;
    run([&] { return goal_pipeline::run_pick_files(p.app); });
    run([&] { return goal_pipeline::run_question_goal(p.app); });
    run([&] { return goal_pipeline::run_plan_solution(p.app, true); });
    run([&] { return goal_pipeline::run_implement_goal(p.app); });
    std::vector<std::string> got;
    for (const auto& r : proxy_records()) got.push_back(route_of(r));
    // Comparing the whole list checks the number and order of the requests as well as their
    // routes, so an unexpected retry or fallback would fail here too.
    EXPECT_EQ(got, want[i]) << ROUTES[i].directives;
  }
}

// ---- containment ----

TEST_F(Drivers, NothingOutsideTheProjectReachesARequest) {
  // The marker file sits beside the project folder and takes its name from it, which ties it to
  // this project while keeping it outside the root.
  const fs::path outside =
      p.project.root().parent_path() / (p.project.root().filename().string() + "-marker");
  testing::TempProject::write(outside, "OUTSIDE-MARKER-7f3a\n");
  fs::create_symlink(outside, p.project.root() / "src/link.txt");
  // The link is listed in the codebase like any other file, so selecting it is valid and the test
  // gets as far as reading it for a prompt.
  p.app.codebase_structure =
      testing::tree_of({"README.md", "src/greet.py", "src/link.txt", "src/util.py"});
  lane({{"match", {{"format", "Selections"}}},
        {"steps",
         {{{"structured", {{"files", {"src/link.txt", "src/greet.py", outside.string()}}}}}}}});
  lane({{"match", {{"format", "Proposal"}}}, {"steps", {proposal_step("Plan", {"src/link.txt"})}}});
  run([&] { return goal_pipeline::run_pick_files(p.app); });
  // The absolute path is dropped as no file of the codebase, while the link stays selected.
  // Keeping outside text out of the prompts thus has to happen when contents are read, not when
  // files are picked.
  EXPECT_EQ(p.issue->files, (Strings{"src/link.txt", "src/greet.py"}));
  run([&] { return goal_pipeline::run_plan_solution(p.app, true); });
  // Searches each whole request as text, so the marker would be found in any field. It consists of
  // plain characters that JSON does not escape.
  for (const auto& r : proxy_records())
    EXPECT_EQ(r.dump().find("OUTSIDE-MARKER-7f3a"), std::string::npos);
  // The marker lies outside the project folder, so the test removes it itself.
  fs::remove(outside);
}

}  // namespace
}  // namespace velkor
