// The goal-file run through its pipeline seam on the recording application: what it prints, logs
// and writes to standard error, the exit it asks for, the input box, and the text it hands on.

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/future.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/run_goal_file.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
namespace fs = std::filesystem;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Print = FakeApp::Print;
using Exit = FakeApp::ExitRequest;

// What the stand-in pipeline does.
enum class Goal {
  SUCCESS,           // goal_status "success"
  FAILURE,           // "failure"
  NO_OUTCOME,        // stops early: goal_status stays none
  CANCELLED_RETURN,  // sets "cancelled" and returns normally
  THROWS,            // raises RuntimeError "pipeline boom"
  CTRL_R,            // waits; the test cancels current_goal_task as the abort key does
  QUIT,              // waits; the test cancels the run's own task, as the quit does
  USER_QUIT,         // waits; the user quits (request_quit), then the run's task is cancelled
  FAILED_CHECKS,     // "failed checks", the record naming the tests and the build
};
enum class Login { NONE, FINISHED, RAISED, CANCELLED, LOGGED_OUT };
enum class Path { ABSENT, EMPTY, FILE, DIRECTORY };

struct Row {
  std::string name = {};
  Path path = Path::FILE;
  bool exit = false;
  Login login = Login::NONE;
  Goal goal = Goal::SUCCESS;
  std::optional<std::string> fail_print_on = {};
  // Expected; "<path>" in a text stands for the goal path.
  std::vector<Print> prints = {};
  Strings stderr_lines = {};
  std::vector<Exit> exits = {};
  Strings logs = {};  // the records' first lines, "[LEVEL] message"
  Strings box = {};   // disable_input / enable_input calls
  bool goal_ran = true;
  bool run_cancelled = false;
};

const Strings LOCKED = {"disable_input(Running goal from CLI)", "enable_input()"};
// Locked for the login wait: the box is unlocked again when the run stops there.
const Strings LOCKED_AT_LOGIN = {"disable_input(Running goal from CLI)"};

std::string with_path(std::string text, const std::string& path) {
  for (auto at = text.find("<path>"); at != std::string::npos; at = text.find("<path>", at)) {
    text.replace(at, 6, path);
    at += path.size();
  }
  return text;
}

Strings with_path(const Strings& texts, const std::string& path) {
  Strings out;
  for (const auto& t : texts) out.push_back(with_path(t, path));
  return out;
}

// The lines of the log that open a record (trace lines left out).
Strings record_lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[", 0) == 0) out.push_back(line);
  return out;
}

struct Outcome {
  bool goal_ran = false;
  std::string goal_text;
  std::optional<std::string> status_seen_by_goal = "unset";
  bool run_cancelled = false;
  // The box calls made by the time the login task ended.
  Strings box_when_logged_in;
};

bool waits(Goal goal) {
  return goal == Goal::CTRL_R || goal == Goal::QUIT || goal == Goal::USER_QUIT;
}

// Runs run_goal_file once on `app` with the stand-in pipeline behaving as `goal`.
Outcome run(FakeApp& app, Goal goal, Login login) {
  Outcome out;
  rt::Future<void> never;
  velkor::run_goal_file::detail::ScopedPipeline seam(
      [&out, &never, goal](env::App& a, std::string text) -> rt::Async<void> {
        out.goal_ran = true;
        out.goal_text = text;
        out.status_seen_by_goal = a.goal_status;
        if (waits(goal)) {
          try {
            co_await never.wait();
          } catch (const rt::Cancelled&) {
            a.goal_status = "cancelled";
            a.enable_input();
            throw;
          }
        }
        a.enable_input();  // the pipeline always ends with the box enabled
        if (goal == Goal::SUCCESS) a.goal_status = "success";
        if (goal == Goal::FAILURE) a.goal_status = "failure";
        if (goal == Goal::CANCELLED_RETURN) a.goal_status = "cancelled";
        if (goal == Goal::THROWS) throw rt::RuntimeError("pipeline boom");
        if (goal == Goal::FAILED_CHECKS) {
          auto record = std::make_shared<env::GoalRecord>();
          record->failed_checks = {{"tests", "t::a"}, {"build", "main.c"}};
          a.set_issue(record);
          a.goal_status = "failed checks";
        }
      });
  rt::run_until_complete([](FakeApp& app, Outcome& out, Goal goal, Login login) -> rt::Async<void> {
    if (login != Login::NONE) {
      app.auto_login_task = rt::spawn(
          [](Login how, FakeApp& app, Outcome& out) -> rt::Async<void> {
            // The run reads the file first; the login ends once the run waits for it (or, at the
            // latest, after a bound no machine reaches).
            for (int i = 0; i < 5000 && app.box_calls.empty(); ++i) co_await rt::sleep(0.001);
            for (const auto& c : app.box_calls) out.box_when_logged_in.push_back(c.call);
            if (how == Login::RAISED) throw rt::RuntimeError("login boom");
            if (how == Login::CANCELLED) co_await rt::sleep(60);
          }(login, app, out),
          "login");
      if (login == Login::CANCELLED) app.auto_login_task->cancel();
    }
    auto task = rt::spawn(velkor::run_goal_file::run_goal_file(app), "goal file");
    if (waits(goal)) {
      for (int i = 0; i < 10000 && !out.goal_ran; ++i) co_await rt::sleep(0);
      for (int i = 0; i < 10; ++i) co_await rt::sleep(0);  // the run is in its wait now
      if (out.goal_ran && goal == Goal::CTRL_R) app.current_goal_task->cancel();
      if (out.goal_ran && goal == Goal::USER_QUIT) app.request_quit();
      if (out.goal_ran && (goal == Goal::QUIT || goal == Goal::USER_QUIT)) task.cancel();
    }
    try {
      co_await task.join();
    } catch (const rt::Cancelled&) {
      out.run_cancelled = true;
    }
    // Nothing outlives the test: a goal the quit left running is ended here.
    if (app.current_goal_task && !app.current_goal_task->done()) {
      app.current_goal_task->cancel();
      try {
        co_await app.current_goal_task->join();
      } catch (const rt::Cancelled&) {
      }
    }
  }(app, out, goal, login));
  return out;
}

TEST(RunGoalFile, OutcomeTable) {
  const Print cancelled_line{"\nCLI goal cancelled by user.", "yellow"};
  const Print login_line{"\nAutomatic login failed; aborting CLI goal: <path>", "red"};
  const std::string read_error =
      "Error: failed to read goal file <path>: [Errno 21] Is a directory: '<path>'";
  const std::string read_log =
      "[ERROR] Error reading CLI goal file <path>: [Errno 21] Is a directory: '<path>'";
  const std::vector<Row> rows = {
      {.name = "no goal option", .path = Path::ABSENT, .exit = true, .goal_ran = false},
      {.name = "an empty goal option", .path = Path::EMPTY, .exit = true, .goal_ran = false},
      {.name = "a directory",
       .path = Path::DIRECTORY,
       .prints = {{"\nFailed to read goal file: <path>", "red"}},
       .stderr_lines = {read_error},
       .logs = {read_log},
       .goal_ran = false},
      {.name = "a directory, exit",
       .path = Path::DIRECTORY,
       .exit = true,
       .prints = {{"\nFailed to read goal file: <path>", "red"}},
       .stderr_lines = {read_error},
       .exits = {{1, {}}},
       .logs = {read_log},
       .goal_ran = false},
      {.name = "a login task that raised",
       .exit = true,
       .login = Login::RAISED,
       .stderr_lines = {"CLI goal completed successfully."},
       .exits = {{0, {}}},
       .logs = {"[DEBUG] auto_login_task raised an exception"},
       .box = LOCKED},
      {.name = "a finished login task",
       .exit = true,
       .login = Login::FINISHED,
       .stderr_lines = {"CLI goal completed successfully."},
       .exits = {{0, {}}},
       .box = LOCKED},
      {.name = "a cancelled login task",
       .exit = true,
       .login = Login::CANCELLED,
       .box = LOCKED_AT_LOGIN,
       .goal_ran = false,
       .run_cancelled = true},
      {.name = "no login",
       .login = Login::LOGGED_OUT,
       .prints = {login_line},
       .stderr_lines = {login_line.text},
       .box = LOCKED,
       .goal_ran = false},
      {.name = "no login, exit",
       .exit = true,
       .login = Login::LOGGED_OUT,
       .prints = {login_line},
       .stderr_lines = {login_line.text},
       .exits = {{1, {}}},
       .box = LOCKED,
       .goal_ran = false},
      {.name = "success", .goal = Goal::SUCCESS, .box = LOCKED},
      {.name = "success, exit",
       .exit = true,
       .goal = Goal::SUCCESS,
       .stderr_lines = {"CLI goal completed successfully."},
       .exits = {{0, {}}},
       .box = LOCKED},
      {.name = "failure", .goal = Goal::FAILURE, .box = LOCKED},
      {.name = "failure, exit",
       .exit = true,
       .goal = Goal::FAILURE,
       .stderr_lines = {"CLI goal failed."},
       .exits = {{1, {}}},
       .box = LOCKED},
      {.name = "no outcome", .goal = Goal::NO_OUTCOME, .box = LOCKED},
      {.name = "no outcome, exit",
       .exit = true,
       .goal = Goal::NO_OUTCOME,
       .stderr_lines = {"CLI goal did not complete successfully."},
       .exits = {{1, {}}},
       .box = LOCKED},
      {.name = "cancelled then returned", .goal = Goal::CANCELLED_RETURN, .box = LOCKED},
      {.name = "cancelled then returned, exit",
       .exit = true,
       .goal = Goal::CANCELLED_RETURN,
       .box = LOCKED},
      {.name = "Ctrl+R",
       .goal = Goal::CTRL_R,
       .prints = {cancelled_line},
       .stderr_lines = {"CLI goal cancelled by user."},
       .box = LOCKED},
      {.name = "Ctrl+R, exit",
       .exit = true,
       .goal = Goal::CTRL_R,
       .prints = {cancelled_line},
       .stderr_lines = {"CLI goal cancelled by user."},
       .box = LOCKED},
      // The run unlocks the box itself after a goal that ended by an error.
      {.name = "a pipeline that throws",
       .goal = Goal::THROWS,
       .logs = {"[ERROR] Error while awaiting the CLI goal workflow: pipeline boom"},
       .box = {LOCKED[0], LOCKED[1], LOCKED[1]}},
      {.name = "a pipeline that throws, exit",
       .exit = true,
       .goal = Goal::THROWS,
       .stderr_lines = {"CLI goal did not complete successfully."},
       .exits = {{1, {}}},
       .logs = {"[ERROR] Error while awaiting the CLI goal workflow: pipeline boom"},
       .box = {LOCKED[0], LOCKED[1], LOCKED[1]}},
      {.name = "failing checks", .goal = Goal::FAILED_CHECKS, .box = LOCKED},
      {.name = "failing checks, exit",
       .exit = true,
       .goal = Goal::FAILED_CHECKS,
       .stderr_lines = {"CLI goal finished with failing checks: tests, build."},
       .exits = {{1, {}}},
       .box = LOCKED},
      {.name = "the user quits while the goal runs",
       .goal = Goal::USER_QUIT,
       .exits = {{0, {}}},
       .box = LOCKED,
       .run_cancelled = true},
      {.name = "the user quits while the goal runs, exit",
       .exit = true,
       .goal = Goal::USER_QUIT,
       .exits = {{130, {"CLI goal cancelled by user."}}},
       .box = LOCKED,
       .run_cancelled = true},
      {.name = "the cancellation line fails to print",
       .goal = Goal::CTRL_R,
       .fail_print_on = cancelled_line.text,
       .stderr_lines = {"Error running the CLI goal."},
       .exits = {{1, {}}},
       .box = LOCKED},
      {.name = "the run's own task cancelled while the goal runs",
       .exit = true,
       .goal = Goal::QUIT,
       .box = LOCKED,
       .run_cancelled = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject project;
    const fs::path goal_file = project.root() / "goal.txt";
    TempProject::write(goal_file, "Change the greeting");
    std::string path;
    if (row.path == Path::FILE) path = goal_file.string();
    if (row.path == Path::DIRECTORY) path = project.root().string();
    FakeApp app(project.root());
    ScopedApp scope(app);
    if (row.path != Path::ABSENT) app.cli_options["goal"] = path;
    if (row.exit) app.cli_options["exit"] = true;
    if (row.login != Login::LOGGED_OUT) {
      velkor::testing::set_user_id(app, "user-1");
      velkor::testing::set_id_token(app, "id-token");
    }
    app.goal_status = "failure";  // the previous goal's outcome, reset before the new goal
    app.fail_print_on = row.fail_print_on;
    LogCapture log;
    Outcome out = run(app, row.goal, row.login);

    Strings printed, expected;
    for (const auto& p : app.prints) printed.push_back(p.style + ":" + p.text);
    for (const auto& p : row.prints) expected.push_back(p.style + ":" + with_path(p.text, path));
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(app.stderr_lines, with_path(row.stderr_lines, path));
    EXPECT_EQ(app.exit_requests, row.exits);
    EXPECT_EQ(record_lines(log.text()), with_path(row.logs, path)) << log.text();
    Strings box;
    for (const auto& c : app.box_calls) box.push_back(c.call);
    EXPECT_EQ(box, row.box);
    EXPECT_EQ(out.goal_ran, row.goal_ran);
    EXPECT_EQ(out.run_cancelled, row.run_cancelled);
    // The quit's outcome lasts only while the run waits.
    EXPECT_FALSE(app.quit_outcome.has_value());
    // A login awaited with a goal to run is awaited with the box locked.
    if (row.login != Login::NONE && row.login != Login::CANCELLED && row.path == Path::FILE)
      EXPECT_EQ(out.box_when_logged_in, LOCKED_AT_LOGIN);
    if (row.goal_ran) {
      EXPECT_EQ(out.goal_text, "Change the greeting");
      EXPECT_EQ(out.status_seen_by_goal, std::nullopt);
      EXPECT_TRUE(app.current_goal_task.has_value());  // stays recorded after the goal
    }
  }
}

// A goal the user started during the login wait (after unlocking the box with Ctrl+R) goes on
// alone: the file's goal does not start beside it.
TEST(RunGoalFile, AGoalStartedDuringTheLoginWaitGoesOnAlone) {
  TempProject project;
  const fs::path goal_file = project.root() / "goal.txt";
  TempProject::write(goal_file, "Change the greeting");
  FakeApp app(project.root());
  ScopedApp scope(app);
  app.cli_options = Json{{"exit", true}, {"goal", goal_file.string()}};
  velkor::testing::set_user_id(app, "user-1");
  velkor::testing::set_id_token(app, "id-token");
  bool file_goal_ran = false;
  velkor::run_goal_file::detail::ScopedPipeline seam(
      [&](env::App&, std::string) -> rt::Async<void> {
        file_goal_ran = true;
        co_return;
      });
  rt::Future<void> never;
  rt::run_until_complete([&]() -> rt::Async<void> {
    // No captures: the task outlives this expression.
    app.auto_login_task = rt::spawn(
        [](FakeApp& a, rt::Future<void> user_goal) -> rt::Async<void> {
          co_await rt::sleep(0);
          a.current_goal_task =
              rt::spawn([](rt::Future<void> f) -> rt::Async<void> { co_await f.wait(); }(user_goal),
                        "the user's goal");
        }(app, never),
        "login");
    co_await rt::spawn(velkor::run_goal_file::run_goal_file(app), "goal file").join();
    EXPECT_FALSE(app.current_goal_task->done());
    app.current_goal_task->cancel();
    try {
      co_await app.current_goal_task->join();
    } catch (const rt::Cancelled&) {
    }
  }());
  EXPECT_FALSE(file_goal_ran);
  EXPECT_EQ(app.prints, (std::vector<Print>{{"\nCLI goal cancelled by user.", "yellow"}}));
  EXPECT_EQ(app.stderr_lines, Strings{"CLI goal cancelled by user."});
  EXPECT_TRUE(app.exit_requests.empty());
}

// The goal handed to the pipeline: undecodable bytes dropped (each maximal invalid subpart as a
// whole), then line ends translated; nothing trimmed, a byte-order mark kept.
TEST(RunGoalFile, ReaderTable) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a\xff"
       "b",
       "ab"},
      {"\xe2\x82"
       "a",
       "a"},
      {"\xed\xa0\x80"
       "a",
       "a"},
      {"\xc0\xaf"
       "a",
       "a"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"a\r\xff\nb", "a\nb"},
      {"\xef\xbb\xbfgoal", "\xef\xbb\xbfgoal"},
      {"  Change it #full-auto \n\n", "  Change it #full-auto \n\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempProject project;
    const fs::path goal_file = project.root() / "goal.txt";
    TempProject::write(goal_file, c.bytes);
    FakeApp app(project.root());
    ScopedApp scope(app);
    app.cli_options["goal"] = goal_file.string();
    velkor::testing::set_user_id(app, "user-1");
    velkor::testing::set_id_token(app, "id-token");
    Outcome out = run(app, Goal::SUCCESS, Login::NONE);
    EXPECT_TRUE(out.goal_ran);
    EXPECT_EQ(out.goal_text, c.text);
  }
}

}  // namespace
