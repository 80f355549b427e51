// The pipeline's order, gates, outcomes and savings line, through its stage table.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/future.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "support/cancel.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

namespace {

namespace gp = velkor::goal_pipeline;
namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::enums::InputMode;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using Gate = velkor::balance::Gate;

// The fixture replaces the stages with recorders that add their name, and for some their
// arguments, to calls. The members below steer them: a test can make one stage throw or wait,
// change the gate's answer, or shape the goal record. By default the user is signed in, the
// balance suffices and no stage fails.
class Pipeline : public ::testing::Test {
 protected:
  Pipeline() : scope_(app_), saved_(gp::detail::stages()) {
    velkor::testing::set_user_id(app_, "user-1");
    velkor::testing::set_id_token(app_, "token");
    auto& t = gp::detail::stages();
    // The recorders keep a pointer to this fixture while the table outlives it, so the destructor
    // has to put the saved table back.
    t.save_last_goal = [this](velkor::env::App&, std::string_view g) {
      calls.push_back("save_last_goal(" + std::string(g) + ")");
    };
    t.ensure_balance = [this](velkor::env::App&) -> rt::Async<Gate> {
      calls.push_back("ensure_balance()");
      co_return gate;
    };
    t.track_low_balance = [this](std::optional<std::string> id) {
      calls.push_back("track_low_balance(" + id.value_or("none") + ")");
    };
    t.prep_system = [this](env::App&, std::string text) -> rt::Async<void> {
      // Recorded before the stage can fail or wait, so calls shows the stage that was reached even
      // when it does not finish.
      calls.push_back("prep_system(" + text + ")");
      auto record = std::make_shared<env::GoalRecord>();
      // The record is shaped before the pipeline can see it, and set on the app before the
      // possible failure.
      if (configure) configure(*record);
      app_.set_issue(record);
      co_await fail_at("prep_system");
    };
    t.run_pick_files = stub("run_pick_files");
    t.run_question_goal = [this](env::App&) -> rt::Async<void> {
      calls.push_back("run_question_goal");
      // Answers on the record are what makes the pipeline pick files a second time.
      if (answers) app_.issue()->clarification = std::vector<env::ClarificationEntry>{{"q", "a"}};
      co_await fail_at("run_question_goal");
    };
    t.run_plan_solution = [this](env::App&, bool auto_accept) -> rt::Async<void> {
      calls.push_back(std::string("run_plan_solution(auto_accept=") +
                      (auto_accept ? "true" : "false") + ")");
      co_await fail_at("run_plan_solution");
    };
    t.run_implement_goal = stub("run_implement_goal");
    t.print_explanations = [this](env::App&) {
      calls.push_back("print_explanations");
      // This stage is a plain function and cannot await fail_at, so it throws by itself.
      if (failing == "print_explanations") throw rt::RuntimeError("boom at print_explanations");
    };
    t.run_repair_tests = stub("run_repair_tests");
    t.run_lint_check = stub("run_lint_check");
    t.run_build_check = stub("run_build_check");
    // True means that nothing stands in the way of success; false would report a commit that was
    // wanted and not made.
    t.run_auto_commit = [this](env::App&) -> rt::Async<bool> {
      calls.push_back("run_auto_commit");
      co_await fail_at("run_auto_commit");
      co_return true;
    };
    // The hours are recorded with one decimal, so 2 appears as "2.0". The fixed return text is
    // what the savings line must then contain.
    t.format_hours_to_h_m = [this](double h) {
      calls.push_back("format_hours_to_h_m(" + velkor::platform::text::format_fixed(h, 1) + ")");
      return std::string("Hh Mm");
    };
    t.get_dev_rate = [this](env::App&) {
      calls.push_back("get_dev_rate");
      if (failing == "get_dev_rate") throw rt::RuntimeError("boom at get_dev_rate");
      return rate;
    };
    t.track_goal_success = [this](std::optional<std::string> id) {
      calls.push_back("track_goal_success(" + id.value_or("none") + ")");
    };
    t.track_goal_failure = [this](std::optional<std::string> id, std::string reason) {
      calls.push_back("track_goal_failure(" + id.value_or("none") + ", " + reason + ")");
    };
  }
  ~Pipeline() override { gp::detail::stages() = saved_; }

  // The name is copied into the closure because fail_at takes it by reference and may still be
  // waiting on it. The table holds the closure for as long as the stage runs.
  std::function<rt::Async<void>(env::App&)> stub(std::string name) {
    return [this, name](env::App&) -> rt::Async<void> {
      calls.push_back(name);
      co_await fail_at(name);
    };
  }
  // Does nothing unless the name matches. A matching failing throws; a matching hanging waits on a
  // future that nobody completes, so that cancellation is the one way out.
  rt::Async<void> fail_at(const std::string& name) {
    if (failing == name) throw rt::RuntimeError("boom at " + name);
    if (hanging == name) co_await never.wait();
  }
  void run(std::string text = "Goal text") {
    rt::run_until_complete(gp::goal_pipeline(app_, std::move(text)));
  }
  // Runs a goal that waits in `stage`, cancels it there; whether its task ended cancelled.
  bool run_cancelled_in(const std::string& stage) {
    // The stage must be one that records its bare name. "run_plan_solution" is recorded with its
    // argument, so the wait below would not end for it.
    hanging = stage;
    // Cleared first, because a last entry left by an earlier run could equal the stage and end the
    // wait too soon.
    calls.clear();
    return rt::run_until_complete([&]() -> rt::Async<bool> {
      // The goal runs as a task of its own and is polled until the stage is the last call.
      // Cancelling before that point would test a different place in the pipeline.
      auto task = rt::spawn(gp::goal_pipeline(app_, "Goal text"));
      while (calls.empty() || calls.back() != hanging) co_await rt::sleep(0.01);
      task.cancel();
      co_return co_await velkor::testing::ends_cancelled(task);
    }());
  }
  // Covers the plain lines, with the style in front. The savings line goes to app_.styled and is
  // checked there.
  Strings printed() const {
    Strings out;
    for (const auto& p : app_.prints) out.push_back(p.style + ":" + p.text);
    return out;
  }

  FakeApp app_;
  ScopedApp scope_;
  gp::detail::StageTable saved_;
  Strings calls;
  Gate gate = Gate::GO_ON;
  bool answers = false;
  // Names of the stage that throws and of the stage that waits; empty means none.
  std::string failing, hanging;
  double rate = 80;
  // Left empty, the goal record keeps its defaults.
  std::function<void(env::GoalRecord&)> configure;
  rt::Future<std::string> never;
};

// The part of the order that does not depend on the directives, from the implementation to the
// commit.
const Strings STAGES_AFTER_PLAN = {"run_implement_goal", "print_explanations", "run_repair_tests",
                                   "run_lint_check",     "run_build_check",    "run_auto_commit"};

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Pipeline, CallsEveryStageInOrder) {
  // A development time is needed for the savings calls to appear. They come before the success is
  // tracked.
  configure = [](env::GoalRecord& r) { r.dev_time = Json(2); };
  // Starts in another mode, so that COMMAND at the end shows that the pipeline set it.
  app_.set_input_mode_for_test(InputMode::PICKER);
  run("Do it #commit");
  EXPECT_EQ(calls,
            concat(concat({"save_last_goal(Do it #commit)", "ensure_balance()",
                           "prep_system(Do it #commit)", "run_pick_files", "run_question_goal",
                           "run_plan_solution(auto_accept=false)"},
                          STAGES_AFTER_PLAN),
                   {"format_hours_to_h_m(2.0)", "get_dev_rate", "track_goal_success(user-1)"}));
  EXPECT_EQ(app_.goal_status, "success");
  EXPECT_EQ(printed(), Strings{"green:\nTask completed! Keep velkoring!🤘"});
  EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app_.enable_calls, 1);
  EXPECT_EQ(app_.total_dev_time, 2.0);
}

// A missing and an empty value count alike, for the user id as well as for the token. The goal is
// saved before the gate, so a refused goal is still kept.
TEST_F(Pipeline, LoginGate) {
  for (auto [id, token] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "t"}, {"", "t"}, {"u", std::nullopt}, {"u", ""}}) {
    calls.clear();
    app_.prints.clear();
    velkor::testing::set_user_id(app_, id);
    velkor::testing::set_id_token(app_, token);
    // A status left by an earlier goal must not survive a refusal, so one is put here for the run
    // to clear.
    app_.goal_status = "success";
    run();
    EXPECT_EQ(calls, Strings{"save_last_goal(Goal text)"});
    EXPECT_EQ(printed(), Strings{"red:\nYou must be logged in to use velkor."});
    EXPECT_EQ(app_.goal_status, std::nullopt);
    EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  }
}

// A refusal is not a failed goal: the status stays unset, and the low-balance event takes the
// place of the failure event.
TEST_F(Pipeline, BalanceGate) {
  gate = Gate::TOO_LOW;
  run();
  EXPECT_EQ(calls, (Strings{"save_last_goal(Goal text)", "ensure_balance()",
                            "track_low_balance(user-1)"}));
  EXPECT_EQ(printed(), Strings{"red:\nInsufficient balance, unable to continue."});
  EXPECT_EQ(app_.goal_status, std::nullopt);
  EXPECT_GE(app_.enable_calls, 1);
}

// An unreadable balance is not a low one: the gate has said why, so no refusal line and no
// low-balance event follow; the goal does not start.
TEST_F(Pipeline, UnknownBalanceStopsWithoutTheLowBalanceLine) {
  gate = Gate::UNKNOWN;
  run();
  EXPECT_EQ(calls, (Strings{"save_last_goal(Goal text)", "ensure_balance()"}));
  EXPECT_EQ(printed(), Strings{});
  EXPECT_EQ(app_.goal_status, std::nullopt);
  EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  EXPECT_GE(app_.enable_calls, 1);
}

TEST_F(Pipeline, ClarificationGate) {
  const std::string fa = "yellow:\n#full-auto directive detected. Skipping clarification step.";
  const std::string nc = "yellow:\n#no-clarify directive detected. Skipping clarification step.";
  // The four bits run through the 16 combinations: 1 is full_auto, 2 clarify, 4 no_clarify, 8
  // whether the user answers. For 3, full_auto and clarify, the questions are asked although the
  // plan is accepted automatically.
  for (int bits = 0; bits < 16; ++bits) {
    const bool full_auto = bits & 1, clarify = bits & 2, no_clarify = bits & 4;
    answers = bits & 8;
    calls.clear();
    app_.prints.clear();
    configure = [&](env::GoalRecord& r) {
      r.full_auto = full_auto;
      r.clarify = clarify;
      r.no_clarify = no_clarify;
    };
    run();
    // clarify wins over both directives that skip the step; without it either of them is enough.
    const bool runs = clarify || (!full_auto && !no_clarify);
    Strings expected = {"save_last_goal(Goal text)", "ensure_balance()", "prep_system(Goal text)",
                        "run_pick_files"};
    if (runs) expected.push_back("run_question_goal");
    // The files are picked again just when questions were asked and answered. Answers set for a
    // skipped step have no effect.
    if (runs && answers) expected.push_back("run_pick_files");
    expected.push_back(std::string("run_plan_solution(auto_accept=") +
                       (full_auto ? "true" : "false") + ")");
    expected = concat(concat(expected, STAGES_AFTER_PLAN), {"track_goal_success(user-1)"});
    EXPECT_EQ(calls, expected) << bits;
    Strings lines;
    // With both skipping directives, as for 5, the full-auto line is the one printed.
    if (!runs) lines.push_back(full_auto ? fa : nc);
    lines.push_back("green:\nTask completed! Keep velkoring!🤘");
    EXPECT_EQ(printed(), lines) << bits;
  }
}

TEST_F(Pipeline, AFailureAtAnyStageFailsTheGoal) {
  // The rate is asked for just when there is a development time to value, so without it the
  // "get_dev_rate" row would not fail.
  configure = [](env::GoalRecord& r) { r.dev_time = Json(1); };
  for (const std::string stage :
       {"ensure_balance", "prep_system", "run_pick_files", "run_question_goal", "run_plan_solution",
        "run_implement_goal", "print_explanations", "run_repair_tests", "run_lint_check",
        "run_build_check", "run_auto_commit", "get_dev_rate"}) {
    calls.clear();
    app_.prints.clear();
    failing = stage;
    // The usual balance recorder does not go through fail_at, so this row gets one that throws.
    // The end of the loop puts the normal one back, or the later rows would stop at the balance.
    if (stage == "ensure_balance") {
      gp::detail::stages().ensure_balance = [this](velkor::env::App&) -> rt::Async<Gate> {
        calls.push_back("ensure_balance()");
        throw rt::RuntimeError("boom at ensure_balance");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call that should give the awaitable.
        co_return Gate::GO_ON;
      };
    }
    velkor::testing::LogCapture log(rt::logging::Level::ERROR);
    app_.set_input_mode_for_test(InputMode::WAITING_FOR_TEXT);
    run();
    EXPECT_EQ(app_.goal_status, "failure") << stage;
    // The failure event is the last call, so no later stage ran and no success was tracked. This
    // holds for "get_dev_rate" too, which fails after the goal's work is done.
    EXPECT_EQ(calls.back(), "track_goal_failure(user-1, boom at " + stage + ")") << stage;
    // The cause follows on the same line.
    EXPECT_EQ(printed().back(), "red:\nFailed to complete goal: boom at " + stage) << stage;
    EXPECT_NE(log.text().find("[ERROR] \nFailed to complete goal."), std::string::npos) << stage;
    EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
    gp::detail::stages().ensure_balance = [this](velkor::env::App&) -> rt::Async<Gate> {
      calls.push_back("ensure_balance()");
      co_return Gate::GO_ON;
    };
  }
}

// A cancellation is neither a success nor a failure: nothing is printed, no event is tracked, and
// the waiting stage stays the last call. The input is enabled again before the cancellation passes
// on to the task's owner.
TEST_F(Pipeline, CancellationCleansUpAndPassesOn) {
  EXPECT_TRUE(run_cancelled_in("run_question_goal"));
  EXPECT_EQ(app_.goal_status, "cancelled");
  EXPECT_TRUE(app_.prints.empty());
  EXPECT_EQ(calls.back(), "run_question_goal");
  EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app_.enable_calls, 1);
}

TEST_F(Pipeline, FailingChecksAreNoSuccess) {
  configure = [](env::GoalRecord& r) { r.dev_time = Json(2); };
  const std::vector<std::vector<env::FailedCheck>> rows = {
      {{"tests", "t::a, t::b"}},
      {{"lint", "a.py"}, {"build", "the build's last lines:\n  make: *** Error 1"}},
  };
  for (const auto& failed : rows) {
    calls.clear();
    app_.prints.clear();
    app_.styled.clear();
    // The fourth value is the total development time. It goes back to 0 so that the check below
    // shows that a failing goal adds nothing, while the tokens and the cost keep their values.
    app_.set_usage_for_test({app_.input_tokens, app_.output_tokens, app_.session_cost, 0});
    // The last check stage enters the failures for the whole row, including lint. That suffices
    // because the pipeline reads the list after the check stages.
    gp::detail::stages().run_build_check = [this, failed](env::App&) -> rt::Async<void> {
      calls.push_back("run_build_check");
      app_.issue()->failed_checks = failed;
      co_return;
    };
    run();
    // The printed lines carry each check's details, while the tracked reason holds the names
    // alone: the second row gives "Failing checks: lint, build".
    Strings lines, names;
    for (const auto& f : failed) {
      lines.push_back("red:" + gp::detail::failed_check_line(f));
      names.push_back(f.check);
    }
    EXPECT_EQ(printed(), lines);
    EXPECT_EQ(app_.goal_status, std::string(gp::FAILED_CHECKS));
    EXPECT_EQ(calls.back(), "track_goal_failure(user-1, Failing checks: " +
                                velkor::platform::text::join(names, ", ") + ")");
    // No success line, no savings.
    EXPECT_TRUE(app_.styled.empty());
    EXPECT_EQ(app_.total_dev_time, 0);
    EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  }
  // The tests take a plural verb and the other two a singular one; the line starts with a newline
  // to set it apart from what came before.
  EXPECT_EQ(gp::detail::failed_check_line({"tests", "t::a"}), "\nThe tests still fail: t::a");
  EXPECT_EQ(gp::detail::failed_check_line({"lint", "a.py"}), "\nThe lint check still fails: a.py");
  EXPECT_EQ(gp::detail::failed_check_line({"build", "x"}), "\nThe build still fails: x");
}

// A commit that was asked for and failed is no success: the commit stage's lines stay last, no
// savings; failing checks still name themselves first.
TEST_F(Pipeline, AFailedCommitIsNoSuccess) {
  configure = [](env::GoalRecord& r) { r.dev_time = Json(2); };
  for (const bool failing_check : {false, true}) {
    SCOPED_TRACE(failing_check ? "with a failing check" : "checks pass");
    calls.clear();
    app_.prints.clear();
    app_.styled.clear();
    // Stands for a commit stage that has printed its own line and returns false. It also enters
    // the failing check, which the pipeline must still notice after this stage.
    gp::detail::stages().run_auto_commit = [this, failing_check](env::App&) -> rt::Async<bool> {
      calls.push_back("run_auto_commit");
      if (failing_check) app_.issue()->failed_checks = {{"tests", "t::a"}};
      app_.print("Your changes have been applied but not committed.", "yellow");
      co_return false;
    };
    run();
    Strings lines = {"yellow:Your changes have been applied but not committed."};
    // When both went wrong, the failing check decides the status and the tracked reason, and its
    // line follows the one from the commit stage.
    if (failing_check) {
      lines.push_back("red:" + gp::detail::failed_check_line({"tests", "t::a"}));
      EXPECT_EQ(app_.goal_status, std::string(gp::FAILED_CHECKS));
      EXPECT_EQ(calls.back(), "track_goal_failure(user-1, Failing checks: tests)");
    } else {
      EXPECT_EQ(app_.goal_status, std::string(gp::NOT_COMMITTED));
      EXPECT_EQ(calls.back(), "track_goal_failure(user-1, Changes not committed)");
    }
    EXPECT_EQ(printed(), lines);
    EXPECT_TRUE(app_.styled.empty());
    EXPECT_EQ(app_.total_dev_time, 0);
    EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  }
}

// The save itself fails: a folder stands where the file would be.
TEST_F(Pipeline, AFailedSaveOfTheGoalIsAWarning) {
  velkor::testing::TempProject project;
  // The extra folder inside makes last_goal.txt a directory with content, so it can neither be
  // opened for writing nor replaced by a file.
  std::filesystem::create_directories(project.root() / ".velkor" / "last_goal.txt" / "inside");
  // The real function takes the recorder's place, since its error handling is what is tested.
  // Errno 21 is the system's "is a directory".
  gp::detail::stages().save_last_goal = velkor::utils::save_last_goal;
  velkor::testing::LogCapture log(rt::logging::Level::WARNING);
  run();
  EXPECT_TRUE(std::filesystem::is_directory(project.root() / ".velkor" / "last_goal.txt"));
  EXPECT_EQ(app_.goal_status, "success");
  EXPECT_NE(log.text().find("[WARNING] Could not save the last goal: [Errno 21]"),
            std::string::npos)
      << log.text();
}

// A stage can end in a cancellation because a prompt had nobody to answer it. The text in
// unanswerable_prompt tells this apart from a user's cancellation: the goal then fails with that
// text as its reason, and the cancellation is not passed on.
TEST_F(Pipeline, APromptNobodyCanAnswerFailsTheGoal) {
  gp::detail::stages().run_plan_solution = [this](env::App&, bool) -> rt::Async<void> {
    calls.push_back("run_plan_solution");
    app_.unanswerable_prompt = "Nobody can answer.";
    throw rt::Cancelled{};
    // As above, the unreached co_return makes this lambda a coroutine.
    co_return;
  };
  app_.unanswerable_prompt = "left from before";
  velkor::testing::LogCapture log(rt::logging::Level::ERROR);
  run();  // ends normally: no cancellation passes on
  EXPECT_EQ(app_.goal_status, "failure");
  EXPECT_EQ(printed().back(), "red:\nFailed to complete goal: Nobody can answer.");
  EXPECT_EQ(calls.back(), "track_goal_failure(user-1, Nobody can answer.)");
  EXPECT_EQ(app_.input_mode, InputMode::COMMAND);
  // A goal resets it: a later cancellation is the user's again.
  EXPECT_TRUE(run_cancelled_in("run_question_goal"));
  EXPECT_EQ(app_.goal_status, "cancelled");
  EXPECT_FALSE(app_.unanswerable_prompt.has_value());
}

// One row: the hours and the hourly rate, then the amount saved and the rate as the line must show
// them.
struct SavingsCase {
  Json dev_time;
  double rate;
  std::string green, last;
};

TEST_F(Pipeline, SavingsLine) {
  // The amount is rounded to whole dollars with commas: 10 hours at 0.25 give 2.5, shown as $2,
  // and 3 at 1234567.891 give 3703703.673, shown as $3,703,704. The rate has no commas, and two
  // decimals unless it is whole. The 1e20 row is beyond a 64-bit integer, so the formatting must
  // not go through one.
  const std::vector<SavingsCase> cases = {
      {2, 80, "$160", " [$80/h]"},
      {2, 87.5, "$175", " [$87.50/h]"},
      {1, 100.0, "$100", " [$100/h]"},
      {125, 100, "$12,500", " [$100/h]"},
      {10, 0.25, "$2", " [$0.25/h]"},
      {1, 2.675, "$3", " [$2.67/h]"},
      {3, 1234567.891, "$3,703,704", " [$1234567.89/h]"},
      {1, 1e20, "$100,000,000,000,000,000,000", " [$100000000000000000000/h]"},
      {2.0, 80, "$160", " [$80/h]"},
  };
  for (const auto& c : cases) {
    app_.styled.clear();
    // The total starts at 1, so the check below can tell adding from overwriting: 2 hours must
    // give 3.
    app_.set_usage_for_test({app_.input_tokens, app_.output_tokens, app_.session_cost, 1});
    configure = [&](env::GoalRecord& r) { r.dev_time = c.dev_time; };
    rate = c.rate;
    run();
    ASSERT_EQ(app_.styled.size(), 1u) << c.dev_time;
    const auto& line = app_.styled[0];
    EXPECT_EQ(line.plain(),
              "\nPS: You saved ~Hh Mm of developer time, saving you ~" + c.green + c.last);
    EXPECT_EQ(app_.total_dev_time, 1 + c.dev_time.get<double>());
    EXPECT_EQ(app_.goal_status, "success");
  }
  // Zero, negative and null times give no savings line and leave the total alone, yet the goal is
  // still a success.
  for (const Json& none : {Json(0), Json(-1), Json(nullptr)}) {
    app_.styled.clear();
    app_.set_usage_for_test({app_.input_tokens, app_.output_tokens, app_.session_cost, 1});
    calls.clear();
    configure = [&](env::GoalRecord& r) { r.dev_time = none; };
    run();
    EXPECT_TRUE(app_.styled.empty());
    EXPECT_EQ(app_.total_dev_time, 1);
    EXPECT_EQ(calls.back(), "track_goal_success(user-1)");
  }
  // A time given as text is not converted, even if it reads as a number: the goal fails and the
  // reason names the field.
  configure = [](env::GoalRecord& r) { r.dev_time = Json("2"); };
  run();
  EXPECT_EQ(app_.goal_status, "failure");
  EXPECT_EQ(calls.back(), "track_goal_failure(user-1, Invalid 'dev_time' in the goal record)");
}

// 2.675 gives "2.67" because the nearest double lies slightly below it, so rounding to two
// decimals goes down.
TEST(RateDisplay, WholeAndFractionalRates) {
  EXPECT_EQ(velkor::utils::rate_display(100.0), "100");
  EXPECT_EQ(velkor::utils::rate_display(87.5), "87.50");
  EXPECT_EQ(velkor::utils::rate_display(2.675), "2.67");
}

}  // namespace
