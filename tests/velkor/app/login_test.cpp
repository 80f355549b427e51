// The automatic login at start-up and the e-mail sync against the backend emulator: the session
// fields, the screen, the analytics events and the developer log of each situation.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/analytics_events.hpp"
#include "support/background_tasks.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/log_capture.hpp"

namespace rt = velkor::platform::runtime;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::ShellFixture;
using Json = nlohmann::ordered_json;

namespace {

// Start of the line shown after a login. Tests add the address and a full stop, or search for this
// part alone to show that no login was announced.
const std::string SUCCESS = "You've been successfully logged in as ";

// The shell and the log capture are optionals so that run_login can be called several times in one
// test, each time with a new shell. The emulator is reset once per test, so its users, rules and
// recorded requests last across those calls.
class Login : public ::testing::Test {
 protected:
  void SetUp() override { velkor::testing::reset_emulator(); }

  // A started shell whose services are the emulator, then the login with `login` as the section.
  void run_login(const Json& login) {
    // Destroys the shell of an earlier call first, which cancels and drains its background tasks
    // before the next one is built.
    shell_.emplace();
    // Has to come after the shell is built, because the fixture's constructor points the service
    // addresses at a closed port and would overwrite these settings.
    velkor::testing::export_emulator_env();
    shell_->screen->start();
    shell_->app->app_config["login"] = login;
    // The capture begins here, so log() holds no records from the start-up above.
    log_.emplace();
    auto task = rt::spawn(shell_->app->attempt_auto_login(), "login");
    // The login runs as a task, so the screen is advanced until it is done. If this assertion
    // fails, it returns from run_login only and not from the test that called it.
    ASSERT_TRUE(shell_->screen->advance_until([&task] { return task.done(); }, 20));
    velkor::testing::drain_tasks(*shell_->screen);  // the e-mail sync and the analytics events
  }
  static std::vector<std::string> events() { return velkor::testing::analytics_events(); }
  std::string screen() const { return shell_->screen_text(); }
  std::string log() const { return log_->text(); }
  velkor::velkor::Velkor& app() { return *shell_->app; }

  std::optional<ShellFixture> shell_;
  std::optional<velkor::testing::LogCapture> log_;
};

// One login must make one token refresh, one lookup, one e-mail sync and one event. A higher count
// would mean that a step was repeated.
TEST_F(Login, Success) {
  Json user = emulator().add_user({{"email", "ada@example.test"}, {"uid", "uid-ada"}});
  run_login({{"auto", true}, {"token", user["refresh_token"]}});
  EXPECT_TRUE(app().is_logged_in());
  EXPECT_EQ(app().user_id, "uid-ada");
  EXPECT_EQ(app().user_email, "ada@example.test");
  ASSERT_TRUE(app().firebase_refresh_token);
  EXPECT_NE(screen().find(SUCCESS + "ada@example.test."), std::string::npos) << screen();
  EXPECT_EQ(emulator_requests("token.refresh").size(), 1u);
  EXPECT_EQ(emulator_requests("identity.lookup").size(), 1u);
  Json sync = emulator_requests("functions.sync_emails");
  // Fatal, because the checks below index sync[0].
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_TRUE(sync[0]["sealed"].get<bool>());
  // The body carries no data; the account is known from the bearer token, which the next check
  // reads.
  EXPECT_EQ(sync[0]["payload"], Json::object());
  EXPECT_EQ(sync[0]["bearer_user"], "uid-ada");
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_success@uid-ada"});
  EXPECT_NE(log().find("[INFO] trigger_email_sync: Successfully triggered email sync for "
                       "user_id=uid-ada"),
            std::string::npos)
      << log();
  // The stored token stays as it was, and never reaches the log.
  EXPECT_EQ(log().find(user["refresh_token"].get<std::string>()), std::string::npos);
}

// A value of auto that counts as false, or a section without a token, ends the attempt before any
// request is made and without a log line.
TEST_F(Login, SilentStops) {
  Json user = emulator().add_user({{"email", "b@example.test"}});
  for (const Json& login :
       {Json{{"auto", false}, {"token", user["refresh_token"]}},
        Json{{"auto", 0}, {"token", user["refresh_token"]}},
        Json{{"auto", ""}, {"token", user["refresh_token"]}}, Json{{"auto", true}}}) {
    SCOPED_TRACE(login.dump());
    run_login(login);
    EXPECT_FALSE(app().is_logged_in());
    EXPECT_EQ(screen().find(SUCCESS), std::string::npos);
    EXPECT_EQ(log().find("Auto-login"), std::string::npos);
    // The emulator is not reset between these rows, so zero here speaks for the rows before as
    // well.
    EXPECT_EQ(emulator_requests("token.refresh").size(), 0u);
  }
  // "false" as quoted text is true.
  run_login({{"auto", "false"}, {"token", user["refresh_token"]}});
  EXPECT_TRUE(app().is_logged_in());
}

// The first two rows have no auto entry and the attempt is made all the same, so a missing auto
// counts as on. These failures reach neither the screen nor the analytics.
TEST_F(Login, FailuresAreDebugLinesOnly) {
  struct Case {
    std::string name;
    Json login;
    std::string line;
    bool logged_in;
  };
  const std::vector<Case> cases = {
      {"refused token", {{"token", "not-a-token"}}, "[DEBUG] Auto-login attempt failed: ", false},
      {"token not text", {{"token", 5}}, "[DEBUG] Auto-login attempt failed: ", false},
      {"section not a mapping", Json::array({1}), "[DEBUG] Auto-login attempt failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::reset_emulator();
    run_login(c.login);
    EXPECT_EQ(app().is_logged_in(), c.logged_in);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    EXPECT_EQ(screen().find(SUCCESS), std::string::npos);
    EXPECT_EQ(events(), std::vector<std::string>{});
    // The reason for the failure is logged after the fixed text, and it must not quote the token.
    EXPECT_EQ(log().find("not-a-token"), std::string::npos) << log();
  }
  EXPECT_EQ(emulator_requests("token.refresh").size(), 0u);  // the last two made none
}

// The refresh is answered, but without any tokens. This is reported as an analytics event and not
// as an error, so the debug line is absent. A refused token takes the other way: a debug line and
// no event.
TEST_F(Login, EmptyRefreshReplySendsTheFailureEvent) {
  emulator().add_rule(
      {{"match", {{"route", "token.refresh"}}}, {"reply", {{"body", Json::object()}}}});
  run_login({{"token", "anything"}});
  EXPECT_FALSE(app().is_logged_in());
  EXPECT_EQ(screen().find(SUCCESS), std::string::npos);
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_fail:Unable to refresh token"});
  EXPECT_EQ(log().find("Auto-login attempt failed"), std::string::npos);
}

// Shows the order of the steps. The refresh has already signed the user in when the lookup fails,
// so the session stays. The address, the success line, the event and the sync depend on the lookup
// and are missing.
TEST_F(Login, LookupWithoutUserStillSignsIn) {
  Json user = emulator().add_user({{"email", "c@example.test"}, {"uid", "uid-c"}});
  emulator().add_rule(
      {{"match", {{"route", "identity.lookup"}}}, {"reply", {{"body", Json::object()}}}});
  run_login({{"token", user["refresh_token"]}});
  EXPECT_TRUE(app().is_logged_in());
  EXPECT_FALSE(app().user_email);
  EXPECT_NE(log().find("[DEBUG] Auto-login attempt failed: No user data found for the provided "
                       "idToken."),
            std::string::npos)
      << log();
  EXPECT_EQ(screen().find(SUCCESS), std::string::npos);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(emulator_requests("functions.sync_emails").size(), 0u);
}

TEST_F(Login, MissingEmailReadsNone) {
  Json user = emulator().add_user({{"email", "d@example.test"}, {"uid", "uid-d"}});
  // The reply names a user by localId but has no email entry, so the success line prints None for
  // the address. Json::array makes users a list; with bare braces the library decides between list
  // and object by itself.
  emulator().add_rule({{"match", {{"route", "identity.lookup"}}},
                       {"reply", {{"body", {{"users", Json::array({{{"localId", "uid-d"}}})}}}}}});
  run_login({{"token", user["refresh_token"]}});
  EXPECT_NE(screen().find(SUCCESS + "None."), std::string::npos) << screen();
}

// The sync follows the login, so its status 500 changes neither the session nor the success line.
// Only an error record with the status and the body tells of it.
TEST_F(Login, FailedEmailSyncIsLogged) {
  Json user = emulator().add_user({{"email", "e@example.test"}, {"uid", "uid-e"}});
  emulator().add_rule({{"match", {{"route", "functions.sync_emails"}}},
                       {"reply", {{"status", 500}, {"body_text", "sync broke"}}}});
  run_login({{"token", user["refresh_token"]}});
  EXPECT_TRUE(app().is_logged_in());
  EXPECT_NE(screen().find(SUCCESS + "e@example.test."), std::string::npos);
  EXPECT_NE(log().find("[ERROR] trigger_email_sync: HTTP error triggering email sync for "
                       "user_id=uid-e: 500 - sync broke"),
            std::string::npos)
      << log();
}

// Takes the refused token again, this time without a LogCapture, so the debug line has to pass
// through the real file sink. VELKOR_DEV_ENV is set before the shell is built, because the logging
// set-up reads it.
TEST(LoginDeveloperLog, RefusedTokenIsADebugLineOfTheFile) {
  velkor::testing::reset_emulator();
  ::setenv("VELKOR_DEV_ENV", "true", 1);
  {
    ShellFixture f;  // the developer log: .velkor/log.txt in the project
    velkor::testing::export_emulator_env();
    f.screen->start();
    f.app->app_config["login"] = Json{{"token", "not-a-token"}};
    auto task = rt::spawn(f.app->attempt_auto_login(), "login");
    ASSERT_TRUE(f.screen->advance_until([&task] { return task.done(); }, 20));
    std::string log = velkor::testing::TempProject::read(".velkor/log.txt");
    auto at = log.find("Auto-login attempt failed: ");
    ASSERT_NE(at, std::string::npos) << log;
    // Finds the start of the matched line, so that DEBUG is looked for on that line only. If the
    // match is on the first line, rfind returns npos, and npos + 1 wraps round to 0, the start of
    // the text.
    auto line_start = log.rfind('\n', at);
    EXPECT_NE(log.substr(line_start + 1, at - line_start).find("DEBUG"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-a-token"), std::string::npos) << log;
    EXPECT_EQ(f.screen_text().find(SUCCESS), std::string::npos);
    EXPECT_FALSE(f.app->is_logged_in());
  }
  ::unsetenv("VELKOR_DEV_ENV");
  // There is no fixture class with a TearDown here, so the test resets the process-wide logging
  // itself, after the block above has ended the shell.
  velkor::platform::runtime::logging::remove_sinks();
  velkor::platform::runtime::logging::set_off();
}

}  // namespace
