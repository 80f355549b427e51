// /login on the real application with the real sign-in flow, the fake browser and the backend
// emulator: registration of new and returning accounts, the stored token, the events and the
// lines of each situation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/analytics_events.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/log_capture.hpp"
#include "velkor/command_handlers/cmd_login.hpp"
#include "velkor/env.hpp"
#include "velkor/firebase_config.hpp"
#include "velkor/utils.hpp"
#include "velkor/velkor/fixture.hpp"

namespace rt = velkor::platform::runtime;
namespace net = velkor::platform::net;
namespace text = velkor::platform::text;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::LogCapture;
using velkor::testing::ShellFixture;
using Json = nlohmann::ordered_json;

namespace {

int free_port() {
  net::HttpServer probe(
      {}, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  probe.start();
  const int port = probe.port();
  probe.stop();
  return port;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class LoginCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::testing::reset_emulator();
    shell.emplace();
    velkor::testing::export_emulator_env();
    ::setenv("VELKOR_FIREBASE_API_KEY", "test-api-key", 1);
    velkor::firebase_config::detail::reload();
    port = free_port();
    ::setenv("VELKOR_LOCAL_PORT", std::to_string(port).c_str(), 1);
    velkor::env::detail::reload_backend_settings();
    ::setenv(
        "BROWSER",
        (std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/support/fake_browser.sh").c_str(),
        1);
    shell->screen->start();
  }
  void TearDown() override {
    shell.reset();
    ::unsetenv("VELKOR_LOCAL_PORT");
    ::unsetenv("FAKE_BROWSER_RECORD");
    velkor::env::detail::reload_backend_settings();
  }
  // Runs /login with the fake browser posting `record`.
  void login(const Json& record) {
    ::setenv("FAKE_BROWSER_RECORD", text::dumps(record).c_str(), 1);
    log.emplace();
    emulator().clear_requests();
    auto task = velkor::utils::background_task(
        velkor::command_handlers::cmd_login::cmd_login(std::vector<std::string>{"/login", "x"}));
    for (int i = 0; i < 400 && !task.done(); ++i) shell->screen->advance(0.05);
    ASSERT_TRUE(task.done());
    shell->screen->advance(0.3);  // the e-mail sync and the events
    shell->screen->settle();
  }
  static std::vector<std::string> events() { return velkor::testing::analytics_events(); }
  std::vector<std::string> document_calls() const {
    std::vector<std::string> out;
    for (const auto& r : emulator_requests()) {
      const std::string route = r.value("route", "");
      if (route.rfind("documents.", 0) == 0)
        out.push_back(r.at("method").get<std::string>() + " " +
                      std::to_string(r.value("reply_status", 0)));
    }
    return out;
  }
  Json record_of(const Json& user, bool with_email = true, bool with_refresh = true) {
    Json r = {{"user_id", user.at("uid")}};
    r["email"] = with_email ? user.at("email") : Json(nullptr);
    r["id_token"] = user.at("id_token");
    if (with_refresh) r["refresh_token"] = user.at("refresh_token");
    return r;
  }
  velkor::velkor::Velkor& app() { return *shell->app; }
  std::string screen() const { return shell->screen_text(); }

  std::optional<ShellFixture> shell;
  std::optional<LogCapture> log;
  int port = 0;
};

TEST_F(LoginCommand, NewThenReturningAccount) {
  const Json user = emulator().add_user({{"uid", "u7"}, {"email", "new@b.c"}});
  login(record_of(user));
  EXPECT_TRUE(contains(screen(),
                       "If the login page didn't automatically open, please visit: "
                       "http://localhost:" +
                           std::to_string(port)));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as new@b.c."));
  EXPECT_EQ(document_calls(), (std::vector<std::string>{"GET 404", "POST 200", "POST 200"}));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] new@b.c successfully registered in Firestore.\n"));
  EXPECT_EQ(app().user_id, "u7");
  EXPECT_EQ(app().firebase_refresh_token, user.at("refresh_token").get<std::string>());
  EXPECT_EQ(app().app_config["login"]["token"], user.at("refresh_token"));
  EXPECT_EQ((*velkor::utils::read_app_config())["login"]["token"], user.at("refresh_token"));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_success@u7"});
  EXPECT_EQ(emulator_requests("functions.sync_emails").size(), 1u);
  EXPECT_FALSE(app().input->disabled());

  login(record_of(user));
  EXPECT_EQ(document_calls(), std::vector<std::string>{"GET 200"});
  EXPECT_TRUE(contains(log->text(), "[DEBUG] new@b.c already registered in Firestore\n"));
  EXPECT_FALSE(contains(log->text(), "[WARNING]"));
}

TEST_F(LoginCommand, AFailedRegistrationIsWarnedAndTheLoginGoesOn) {
  const Json user = emulator().add_user({{"uid", "u8"}, {"email", "b@b.c"}});
  emulator().put_document("billing/u8", {{"fields", {{"balance", {{"doubleValue", 1.0}}}}}});
  login(record_of(user));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] b@b.c already registered in Firestore\n"));
  EXPECT_TRUE(contains(log->text(), "[WARNING] Account registration failed for user u8: "));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as b@b.c."));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_success@u8"});
}

TEST_F(LoginCommand, NoEmailAndNoRefreshToken) {
  const Json user = emulator().add_user({{"uid", "u9"}, {"email", "c@b.c"}});
  login(record_of(user, false, false));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as None."));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] None successfully registered in Firestore.\n"));
  EXPECT_EQ(emulator().get_document("users/u9")->at("fields").at("email"),
            Json({{"nullValue", nullptr}}));
  EXPECT_FALSE(app().firebase_refresh_token.has_value());
  EXPECT_TRUE(app().app_config["login"]["token"].is_null());
  EXPECT_EQ(app().app_config["login"]["auto"], true);
}

TEST_F(LoginCommand, ASignInThatGivesUpKeepsTheEarlierLogin) {
  app().user_id = "old";
  app().firebase_id_token = "old-token";
  // The port is taken: the sign-in server cannot start.
  net::ServerOptions o;
  o.port = static_cast<std::uint16_t>(port);
  net::HttpServer squatter(
      o, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  squatter.start();
  login(Json::object());
  squatter.stop();
  EXPECT_TRUE(contains(screen(), "Unable to login, please try again later."));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_fail:Unable to login"});
  EXPECT_EQ(app().user_id, "old");
  EXPECT_EQ(app().firebase_id_token, "old-token");
  EXPECT_FALSE(app().input->disabled());
}

}  // namespace
