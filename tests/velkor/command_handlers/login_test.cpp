// /login on the real application with the real sign-in flow, the fake browser and the backend
// emulator: registration of new and returning accounts, the stored token, the events and the
// lines of each situation.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/analytics_events.hpp"
#include "support/background_tasks.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/command_handlers/cmd_login.hpp"
#include "velkor/command_handlers/cmd_logout.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace rt = velkor::platform::runtime;
namespace net = velkor::platform::net;
namespace text = velkor::platform::text;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::LogCapture;
using velkor::testing::ShellFixture;
using Json = nlohmann::ordered_json;

namespace {

// Starts a server without naming a port, reads the port it was given and stops it again. The
// sign-in server of the test can then listen on that number.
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

// Runs the command inside a real application shell. Nothing moves by itself: the tests advance the
// screen until a task is done, then look at the screen, the log, the application's fields and the
// requests the emulator received.
class LoginCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accounts and documents of an earlier test must not make a new account look like a returning
    // one.
    velkor::testing::reset_emulator();
    shell.emplace();
    velkor::testing::export_emulator_env();
    ::setenv("VELKOR_FIREBASE_API_KEY", "test-api-key", 1);
    // The variable is set just above, so the configuration has to be read again for the key to
    // count.
    velkor::firebase_config::detail::reload();
    port = free_port();
    ::setenv("VELKOR_LOCAL_PORT", std::to_string(port).c_str(), 1);
    // Has to follow the setting of the port: the sign-in then uses the number the tests expect in
    // the address on screen.
    velkor::env::detail::reload_backend_settings();
    ::setenv(
        "BROWSER",
        (std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/support/fake_browser.sh").c_str(),
        1);
    // Comes last, when the environment and the reloaded settings are in place.
    shell->screen->start();
  }
  void TearDown() override {
    shell.reset();
    ::unsetenv("VELKOR_LOCAL_PORT");
    ::unsetenv("FAKE_BROWSER_RECORD");
    // Reading the settings again after the variable is gone keeps this test's port out of the next
    // one.
    velkor::env::detail::reload_backend_settings();
  }
  // Runs /login with the fake browser posting `record`.
  void login(const Json& record) {
    ::setenv("FAKE_BROWSER_RECORD", text::dumps(record).c_str(), 1);
    // Replaces the capture of an earlier login, so the log text covers this run only. Clearing the
    // requests below does the same for document_calls.
    log.emplace();
    emulator().clear_requests();
    // The command waits for the browser's answer, so it runs as a background task while the lines
    // below advance the screen.
    auto task = velkor::utils::background_task(velkor::command_handlers::cmd_login::cmd_login(
        app(), std::vector<std::string>{"/login", "x"}));
    shell->screen->advance_until([&] { return task.done(); }, 20);
    ASSERT_TRUE(task.done());
    velkor::testing::drain_tasks(*shell->screen);  // the e-mail sync and the events
  }
  static std::vector<std::string> events() { return velkor::testing::analytics_events(); }
  // Lists the document requests since the last clearing, in order, as method and reply status, for
  // example "GET 404". Requests to other routes, such as the e-mail sync, are left out.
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
  // Builds what the browser posts after a sign-in. A missing e-mail is sent as an explicit null,
  // while a missing refresh token is left out altogether, so both kinds of absence are covered.
  Json record_of(const Json& user, bool with_email = true, bool with_refresh = true) {
    Json r = {{"user_id", user.at("uid")}};
    r["email"] = with_email ? user.at("email") : Json(nullptr);
    r["id_token"] = user.at("id_token");
    if (with_refresh) r["refresh_token"] = user.at("refresh_token");
    return r;
  }
  velkor::velkor::Velkor& app() { return *shell->app; }
  std::string screen() const { return shell->screen_text(); }

  // Optional, so that it can be built after the emulator is reset and torn down before the
  // settings are restored.
  std::optional<ShellFixture> shell;
  std::optional<LogCapture> log;
  int port = 0;
};

// Signs the same account in twice. The first time the user is unknown and gets registered, the
// second time the registration is only looked up.
TEST_F(LoginCommand, NewThenReturningAccount) {
  const Json user = emulator().add_user({{"uid", "u7"}, {"email", "new@b.c"}});
  login(record_of(user));
  EXPECT_TRUE(contains(screen(),
                       "If the login page didn't automatically open, please visit: "
                       "http://localhost:" +
                           std::to_string(port)));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as new@b.c."));
  // The look-up finds nothing, and two writes follow.
  EXPECT_EQ(document_calls(), (std::vector<std::string>{"GET 404", "POST 200", "POST 200"}));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] new@b.c successfully registered in Firestore.\n"));
  EXPECT_EQ(app().user_id, "u7");
  EXPECT_EQ(app().firebase_refresh_token, user.at("refresh_token").get<std::string>());
  EXPECT_EQ(app().app_config["login"]["token"], user.at("refresh_token"));
  // Read back through read_app_config, which shows that the token was stored and not just set in
  // the running application.
  EXPECT_EQ((*velkor::utils::read_app_config())["login"]["token"], user.at("refresh_token"));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_success@u7"});
  EXPECT_EQ(emulator_requests("functions.sync_emails").size(), 1u);
  EXPECT_FALSE(app().input->disabled());
  EXPECT_FALSE(contains(screen(), "You are signed in as"));

  // Signed in already: the new sign-in first says who is.
  login(record_of(user));
  EXPECT_TRUE(contains(screen(), "You are signed in as new@b.c; signing in again."));
  // A single look-up and no write: a returning account is not registered again.
  EXPECT_EQ(document_calls(), std::vector<std::string>{"GET 200"});
  EXPECT_TRUE(contains(log->text(), "[DEBUG] new@b.c already registered in Firestore\n"));
  EXPECT_FALSE(contains(log->text(), "[WARNING]"));
}

TEST_F(LoginCommand, AFailedRegistrationIsWarnedAndTheLoginGoesOn) {
  const Json user = emulator().add_user({{"uid", "u8"}, {"email", "b@b.c"}});
  // A billing document that exists before the first sign-in makes the registration report a
  // failure. The login must still end with its success line and its event.
  emulator().put_document("billing/u8", {{"fields", {{"balance", {{"doubleValue", 1.0}}}}}});
  login(record_of(user));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] b@b.c already registered in Firestore\n"));
  EXPECT_TRUE(contains(log->text(), "[WARNING] Account registration failed for user u8: "));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as b@b.c."));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_success@u8"});
}

// The emulator's account does have an e-mail, but the posted record says null, and the record
// decides: the texts show "None" and the user document stores a null value.
TEST_F(LoginCommand, NoEmailAndNoRefreshToken) {
  const Json user = emulator().add_user({{"uid", "u9"}, {"email", "c@b.c"}});
  login(record_of(user, false, false));
  EXPECT_TRUE(contains(screen(), "You've been successfully logged in as None."));
  EXPECT_TRUE(contains(log->text(), "[DEBUG] None successfully registered in Firestore.\n"));
  EXPECT_EQ(emulator().get_document("users/u9")->at("fields").at("email"),
            Json({{"nullValue", nullptr}}));
  // Without a refresh token the field stays unset and the stored token is null, yet automatic
  // login is still switched on.
  EXPECT_FALSE(app().firebase_refresh_token.has_value());
  EXPECT_TRUE(app().app_config["login"]["token"].is_null());
  EXPECT_EQ(app().app_config["login"]["auto"], true);
}

TEST_F(LoginCommand, ASignInThatGivesUpKeepsTheEarlierLogin) {
  // An earlier login is set up directly, without a sign-in, so that the end of the test can tell
  // whether the failed attempt touched it.
  velkor::testing::set_user_id(app(), "old");
  velkor::testing::set_id_token(app(), "old-token");
  // The port is taken: the sign-in server cannot start.
  net::ServerOptions o;
  o.port = static_cast<std::uint16_t>(port);
  net::HttpServer squatter(
      o, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  // Has to listen before the login begins and is stopped only after it, so the port is taken for
  // the whole attempt.
  squatter.start();
  login(Json::object());
  squatter.stop();
  EXPECT_TRUE(contains(screen(), "Unable to login, please try again later."));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_login_fail:Unable to login"});
  // Both the user and the token must be the earlier ones; a failed attempt clears neither.
  EXPECT_EQ(app().user_id, "old");
  EXPECT_EQ(app().firebase_id_token, "old-token");
  EXPECT_FALSE(app().input->disabled());
}

// The lines of `file` (empty when it is not there yet).
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Permission bits of the path itself, since lstat does not follow a symbolic link. A path that
// cannot be read gives 0, which fails a comparison with 0700 or 0600.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// How often `needle` stands in `hay`.
std::size_t count_in(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" stands
  // twice in "aaa", at 0 and at 1.
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A sign-in the user left (Ctrl+R, /logout, a new /login) while a browser that stays running
// holds the page: neither its command line nor its environment holds the one-time key, it holds
// no socket of ours, the page it was given (a redirect file the user alone can read) is gone, the
// page can no longer finish the sign-in (while the server still answers, it is told that nothing
// was signed in), one line says the address shown is withdrawn, and the next /login succeeds
// while that browser still runs.
TEST_F(LoginCommand, AnAbandonedSignInIsClosed) {
  const Json user = emulator().add_user({{"uid", "u5"}, {"email", "left@b.c"}});
  const std::string home = std::getenv("HOME");
  const std::string runtime_dir = home + "/run";
  ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  // The fake browser leaves its arguments in the first file and its process id in the second; both
  // are read below.
  const std::string args = home + "/browser-args";
  const std::string stay = home + "/browser-pid";
  ::setenv("FAKE_BROWSER_ARGS", args.c_str(), 1);
  ::setenv("FAKE_BROWSER_STAY", stay.c_str(), 1);
  // These browsers keep running after their round, so their process ids are collected and killed
  // at the end.
  std::vector<pid_t> browsers;
  const std::string withdrawn =
      "Sign-in withdrawn: the address shown above no longer signs you in.";
  // The round with a new /login has to come last: it ends signed in, while the other two check
  // that nobody is.
  for (const std::string how : {"ctrl+r", "/logout", "/login"}) {
    SCOPED_TRACE(how);
    // Files left from the round before would end the wait below at once, with the data of the
    // wrong browser.
    std::remove(args.c_str());
    std::remove(stay.c_str());
    ::setenv("FAKE_BROWSER_WAIT", "1", 1);
    log.emplace();
    auto task = velkor::utils::background_task(
        velkor::command_handlers::cmd_login::cmd_login(app(), std::vector<std::string>{"/login"}));
    std::vector<std::string> argv;
    // Waits until both files have a line, for at most 400 steps of 0.05, which is 20 in all.
    for (int i = 0; i < 400 && (argv.empty() || lines_of(stay).empty()); ++i) {
      shell->screen->advance(0.05);
      argv = lines_of(args);
    }
    ASSERT_FALSE(argv.empty());
    ASSERT_FALSE(lines_of(stay).empty());
    const pid_t browser = std::stoi(lines_of(stay).front());
    browsers.push_back(browser);
    // The browser got a file: address of a page in the private folder.
    ASSERT_TRUE(argv.front().starts_with("file://" + runtime_dir + "/velkor/")) << argv.front();
    const std::string redirect = argv.front().substr(7);
    EXPECT_EQ(mode_of(runtime_dir + "/velkor"), 0700u);
    EXPECT_EQ(mode_of(redirect), 0600u);
    std::ifstream in(redirect);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = "content=\"0;url=";
    ASSERT_NE(html.find(marker), std::string::npos) << html;
    // The address runs from the end of the marker to the next double quote in the page.
    const std::string address = html.substr(
        html.find(marker) + marker.size(),
        html.find('"', html.find(marker) + marker.size()) - (html.find(marker) + marker.size()));
    // The one-time key is the last part of the address, after its final slash.
    const std::string key = address.substr(address.rfind('/') + 1);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(contains(screen(), address));
    // The wait says how to leave it.
    EXPECT_TRUE(contains(screen(), "Logging you in... ")) << screen();
    EXPECT_TRUE(contains(screen(), "(Ctrl+R to cancel)")) << screen();
    for (const auto& line : argv) EXPECT_FALSE(contains(line, key)) << line;
    // The kernel's view of the command line, read in addition to what the browser wrote down
    // itself. The arguments there are separated by zero bytes, which a search in a std::string
    // passes over.
    std::ifstream cmdline("/proc/" + std::to_string(browser) + "/cmdline");
    const std::string browser_cmdline((std::istreambuf_iterator<char>(cmdline)),
                                      std::istreambuf_iterator<char>());
    EXPECT_FALSE(contains(browser_cmdline, key));
    // Needs the browser to be running still. It may hold only descriptors 0 to 2, so nothing the
    // application had open was passed on to it.
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(browser) + "/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      EXPECT_FALSE(target.starts_with("socket:")) << fd.path() << " " << target;
      EXPECT_LE(std::stoi(fd.path().filename().string()), 2) << target;
    }

    const std::string target = address.substr(address.find('/', 7));
    const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
    std::string page;
    // The page must answer before the sign-in is left, otherwise the refusal further down would
    // prove nothing.
    ASSERT_EQ(
        velkor::testing::raw_status(port, "GET " + target + " HTTP/1.1\r\n" + host + "\r\n", &page),
        200);
    // The searched text is 24 characters long, so the value starts right behind it; 64 characters
    // are taken.
    const std::string state = page.substr(page.find("sign-in-state\" content=\"") + 24, 64);
    // Filled only in the last round, where a second sign-in replaces the first.
    std::optional<rt::Task<void>> next;
    if (how == "ctrl+r") {
      auto abort = velkor::utils::background_task(app().abort_process());
      shell->screen->advance_until([&] { return abort.done(); }, 5);
    } else if (how == "/logout") {
      velkor::command_handlers::cmd_logout::cmd_logout(app());
    } else {
      ::unsetenv("FAKE_BROWSER_WAIT");
      ::setenv("FAKE_BROWSER_RECORD", text::dumps(record_of(user)).c_str(), 1);
      // Started while the first sign-in is still waiting. Its browser no longer waits and posts
      // the record.
      next = velkor::utils::background_task(velkor::command_handlers::cmd_login::cmd_login(
          app(), std::vector<std::string>{"/login"}));
    }
    shell->screen->advance_until([&] { return task.done(); }, 20);
    ASSERT_TRUE(task.done());
    shell->screen->advance(0.1);
    // Once, below the address it withdraws.
    const std::string after = screen().substr(std::min(screen().rfind(address), screen().size()));
    EXPECT_EQ(count_in(after, withdrawn), 1u) << screen();
    bool removed = false;
    // The file may go a little after the task ends, so up to 200 steps of 0.02 are allowed, 4 in
    // all.
    for (int i = 0; i < 200 && !removed; ++i) {
      shell->screen->advance(0.02);
      removed = !std::filesystem::exists(redirect);
    }
    EXPECT_TRUE(removed);
    if (next) {
      // The new sign-in, through the browser that loads its page, while the first still runs.
      shell->screen->advance_until([&] { return next->done(); }, 20);
      ASSERT_TRUE(next->done());
      shell->screen->advance(0.3);
      EXPECT_TRUE(contains(screen(), "You've been successfully logged in as left@b.c."));
      // Signal 0 is not delivered; it only tells whether the process exists. The browser of the
      // first round must have outlived every sign-in so far.
      EXPECT_EQ(::kill(browsers.front(), 0), 0);
      EXPECT_TRUE(std::filesystem::is_empty(runtime_dir + "/velkor"));
      if (!lines_of(stay).empty()) browsers.push_back(std::stoi(lines_of(stay).front()));
      // The checks below expect that nobody is signed in, which does not hold after a successful
      // new login.
      continue;
    }
    // A complete record, sent with the state from the page, so that a refusal comes from the
    // withdrawal and not from a malformed request.
    const std::string body = text::dumps(record_of(user));
    std::string answer;
    const int status = velkor::testing::raw_status(
        port,
        "POST /callback HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
            "X-Sign-In-State: " + state + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body,
        &answer);
    // Either the server still answers with 410, or there is no answer at all and the status is 0.
    EXPECT_TRUE(status == 410 || status == 0) << status;
    if (status == 410) EXPECT_TRUE(contains(answer, "No sign-in happened")) << answer;
    shell->screen->advance(0.3);
    EXPECT_FALSE(app().is_logged_in());
    // Leaving a sign-in is neither a success nor a failure, so neither line may appear.
    EXPECT_FALSE(contains(screen(), "successfully logged in"));
    EXPECT_FALSE(contains(screen(), "Unable to login"));
    // Ctrl+R hands the box back; a /logout can only be typed into an enabled box.
    if (how == "ctrl+r") EXPECT_FALSE(app().input->disabled());
    bool freed = false;
    // The next round listens on the same port, so this one waits until a request gets no answer
    // any more.
    for (int i = 0; i < 200 && !freed; ++i) {
      shell->screen->advance(0.02);
      freed = velkor::testing::raw_status(port, "GET / HTTP/1.1\r\n" + host + "\r\n") == 0;
    }
    EXPECT_TRUE(freed);
  }
  for (const pid_t browser : browsers) ::kill(browser, SIGKILL);
  for (const char* name :
       {"FAKE_BROWSER_ARGS", "FAKE_BROWSER_STAY", "FAKE_BROWSER_WAIT", "XDG_RUNTIME_DIR"})
    ::unsetenv(name);
}

// Ctrl+R in a sign-in started while signed in says that the earlier sign-in still holds, and it
// does; without an earlier sign-in no such line is printed.
TEST_F(LoginCommand, CtrlRInARepeatedSignInSaysTheEarlierOneHolds) {
  const std::string holds = "You are still signed in as old@b.c: the earlier sign-in holds.";
  // Signed out first: the screen keeps the earlier round's lines.
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in);
    if (signed_in) {
      velkor::testing::set_user_id(app(), "old");
      velkor::testing::set_id_token(app(), "old-token");
      velkor::testing::set_user_email(app(), "old@b.c");
    }
    ::setenv("FAKE_BROWSER_WAIT", "1", 1);
    auto task = velkor::utils::background_task(
        velkor::command_handlers::cmd_login::cmd_login(app(), std::vector<std::string>{"/login"}));
    // Waiting once its address is shown.
    const std::string address = "please visit: http://localhost:" + std::to_string(port);
    // The screen keeps the first round's address, so the second round has to wait for two of them.
    // Looking for just one would end that wait before the new sign-in had shown its own.
    const auto shown = [&] { return count_in(screen(), address) == (signed_in ? 2u : 1u); };
    shell->screen->advance_until(shown, 20);
    ASSERT_TRUE(shown()) << screen();
    auto abort = velkor::utils::background_task(app().abort_process());
    // The abort and the sign-in are separate tasks, and both have to be finished before the screen
    // is judged.
    shell->screen->advance_until([&] { return abort.done() && task.done(); }, 20);
    ASSERT_TRUE(task.done());
    // One comparison covers both rounds: the line must be missing when signed out and present when
    // signed in.
    EXPECT_EQ(contains(screen(), holds), signed_in) << screen();
    // Guards against the line being printed with an absent e-mail in the signed-out round.
    EXPECT_FALSE(contains(screen(), "still signed in as None")) << screen();
    EXPECT_EQ(app().is_logged_in(), signed_in);
    if (signed_in) EXPECT_EQ(app().firebase_id_token, "old-token");
    EXPECT_FALSE(app().input->disabled());
    ::unsetenv("FAKE_BROWSER_WAIT");
    shell->screen->advance(0.3);
  }
}

}  // namespace
