// Browser sign-in over real HTTP on 127.0.0.1 and ::1, with a fake browser script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "velkor/backend/browser_sign_in.hpp"
#include "velkor/backend/firebase_config.hpp"

namespace bs = velkor::browser_sign_in;
namespace rt = velkor::platform::runtime;
namespace net = velkor::platform::net;
using Json = bs::Json;
using velkor::testing::raw_status;

namespace {

// Starts a throwaway server to learn a usable port number and stops it before returning, so that
// the caller can bind the port itself.
int free_port() {
  net::HttpServer probe(
      {}, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  probe.start();
  int port = probe.port();
  probe.stop();
  return port;
}

// Tests a port by really binding it. A FileError means that it is taken; any other exception is
// passed on, so an unrelated failure is not mistaken for a busy port.
bool port_free(int port) {
  try {
    net::ServerOptions o;
    o.port = static_cast<std::uint16_t>(port);
    net::HttpServer s(
        o, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
    s.start();
    s.stop();
    return true;
  } catch (const rt::FileError&) {
    return false;
  }
}

// A file that does not exist gives an empty string, so a browser script that wrote no status fails
// the comparison and does not throw.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The target of a started server's page: its one-time address without the origin.
std::string page_path(const bs::ServerHandle& server) {
  const std::string url = bs::login_url(server);
  return url.substr(url.find('/', std::string("http://").size()));
}

// Whether the future is done within `seconds`, looked at every 10 ms: the server's thread posts
// a completion to the loop, so the loop sees it only some time after the reply was sent.
rt::Async<bool> done_within(const bs::SignInFuture& future, double seconds) {
  // Sleeping between the looks hands control back to the loop, which is what lets a posted
  // completion run. Tests also use a false result to show that the future is still pending after
  // the given time.
  for (double waited = 0; !future.done() && waited < seconds; waited += 0.01)
    co_await rt::sleep(0.01);
  co_return future.done();
}

// The field "extra" is not part of the sign-in data. It shows that unknown fields are tolerated
// and that the log lists every field name received.
const char* RECORD =
    R"({"user_id": "u1", "email": "a@b.c", "id_token": "tok.en.sig", "refresh_token": "r1", "extra": 1})";

// Configures the flow and the fake browser through environment variables, which the browser
// process inherits when the flow launches it. A test changes a variable to alter what the script
// sends back, and the script leaves the answers it got in status_file.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELKOR_FIREBASE_CONFIG", R"({"apiKey": "AIzaTest", "authDomain": "x.example"})", 1);
    // The configuration has to be loaded again after the variable changes; TearDown does the same
    // once it has removed the variable.
    velkor::firebase_config::detail::reload();
    // HOME and FAKE_BROWSER_SCRIPT have to be set by whoever runs the tests, because a null result
    // from getenv can be neither turned into a string nor passed to setenv.
    status_file = std::string(std::getenv("HOME")) + "/status";
    ::setenv("BROWSER", std::getenv("FAKE_BROWSER_SCRIPT"), 1);
    ::setenv("FAKE_BROWSER_STATUS", status_file.c_str(), 1);
    ::setenv("FAKE_BROWSER_RECORD", RECORD, 1);
    ::unsetenv("FAKE_BROWSER_STATE");
    ::unsetenv("FAKE_BROWSER_HOST");
    ::unsetenv("FAKE_BROWSER_CONTENT_TYPE");
    // Every test picks its own port, so a server from an earlier test that is still closing does
    // not get in the way.
    port = free_port();
  }
  void TearDown() override {
    // Hooks and shortened waits live in shared state, so they are put back to their defaults
    // before the next test starts a server.
    bs::detail::server_seams() = {};
    ::unsetenv("VELKOR_FIREBASE_CONFIG");
    velkor::firebase_config::detail::reload();
  }
  // Runs the flow and waits for its clean-up, so the port is free afterwards.
  std::optional<bs::AuthData> run(bs::Seconds timeout) {
    // The counter runs on across tests, so the difference gives the clean-ups scheduled by this
    // run: 1 when a server came up, 0 when none did.
    int before = bs::detail::scheduled_shutdowns();
    // Emptied first, so that a run which shows no address cannot pass with the one from the run
    // before.
    address.clear();
    auto result = rt::run_until_complete(bs::authenticate_via_browser(options(timeout)));
    shutdowns = bs::detail::scheduled_shutdowns() - before;
    return result;
  }
  // The flow's options on the test's port; the address it shows lands in `address`.
  bs::SignInOptions options(bs::Seconds timeout, bool* closed = nullptr) {
    bs::SignInOptions o;
    o.port = port;
    o.timeout = std::move(timeout);
    // The callback holds a pointer to the fixture, and `closed` is written by the flow, so both
    // have to outlive the sign-in.
    o.on_address = [this](const std::string& url) { address = url; };
    o.closed = closed;
    return o;
  }
  void wait_port_free() {
    // The server is stopped in the background after the flow returns, so the port is tried up to
    // 100 times with 20 ms pauses, about two seconds, before the final check decides.
    for (int i = 0; i < 100 && !port_free(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port_free(port));
  }
  // From the moment the server listens, the page cannot be built: GET / answers 500.
  static void break_page_once_listening() {
    // A list is not a usable configuration. It is put in place from the start-up hook because the
    // flow checks the API key before it starts a server, and a bad value set earlier would end the
    // flow there.
    bs::detail::server_seams().before_signal = [] {
      ::setenv("VELKOR_FIREBASE_CONFIG", "[1]", 1);
      velkor::firebase_config::detail::reload();
    };
  }
  // Whether the lines appear in the log in this order, after the first `from` characters.
  bool in_order(const std::vector<std::string>& lines, std::size_t from = 0) const {
    std::string text = log.text();
    // The position moves past each match, so the same line listed twice needs two occurrences.
    // Tests that loop pass the log size taken before the round, which keeps lines of earlier
    // rounds from matching.
    std::size_t at = from;
    for (const auto& line : lines) {
      at = text.find(line, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "missing or out of order: " << line << "\nin:\n" << text;
        return false;
      }
      at += line.size();
    }
    return true;
  }
  // The one-time address as the log names it, its key left out.
  std::string logged_url() const { return "http://localhost:" + std::to_string(port) + "/<key>"; }
  // The capture lasts for the whole test and collects the lines of every run in it.
  velkor::testing::LogCapture log;
  std::string status_file;
  int port = 0;
  int shutdowns = 0;
  std::string address;
};

// The complete path: the script fetches the page at the one-time address, posts the record with
// the page's state, and the flow returns it as sign-in data.
TEST_F(SignIn, FakeBrowserCompletesTheFlow) {
  auto result = run(5);
  // Stops here when there is no result, because the checks below read through it.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user_id, "u1");
  EXPECT_EQ(result->email, "a@b.c");
  EXPECT_EQ(result->id_token, "tok.en.sig");
  EXPECT_EQ(result->refresh_token, "r1");
  // The script stores the status of its callback, so this is the server's answer as the browser
  // saw it.
  EXPECT_EQ(read_file(status_file), "200");
  EXPECT_EQ(shutdowns, 1);
  // The one-time address: the port and 128 random bits, shown once the port is bound.
  EXPECT_TRUE(address.starts_with("http://localhost:" + std::to_string(port) + "/")) << address;
  // The key is whatever follows the last slash; 32 hexadecimal digits of 4 bits each make the 128
  // bits.
  const std::string key = address.substr(address.rfind('/') + 1);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  auto text = log.text();
  // The key is a credential until the page is served: never in the log.
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find("[INFO] Waiting for user login in browser (Timeout: 5 seconds)..."),
            std::string::npos);
  // Field names are logged but not their values; the two searches after this one look for the
  // tokens themselves.
  EXPECT_NE(text.find("[DEBUG] Received auth data from browser: ['user_id', 'email', 'id_token', "
                      "'refresh_token', 'extra']"),
            std::string::npos);
  EXPECT_EQ(text.find("tok.en.sig"), std::string::npos);
  // The closing quote is part of the search because the two characters "r1" alone could turn up in
  // unrelated log text.
  EXPECT_EQ(text.find("r1\""), std::string::npos);
  wait_port_free();
}

// The loop keeps running while the server starts: the start can only finish once a task on the
// loop has run, and the flow then completes as usual.
TEST_F(SignIn, StartLeavesTheLoopRunning) {
  std::promise<void> loop_ran;
  std::shared_future<void> gate = loop_ran.get_future().share();
  // The server's start is held back until the promise is set by a task on the loop. If starting
  // blocked the loop, that task could not run and the start-up wait would give up first. The
  // 30-second limit keeps a failing test from hanging.
  bs::detail::server_seams().before_signal = [gate] {
    (void)gate.wait_for(std::chrono::seconds(30));
  };
  std::optional<bs::AuthData> result;
  rt::run_until_complete([&]() -> rt::Async<void> {
    // The promise is passed as a parameter because the lambda is a temporary that is gone after
    // this statement. A captured reference would go with it, while parameters are kept in the
    // coroutine's own frame.
    auto ticker = rt::spawn([](std::promise<void>& p) -> rt::Async<void> {
      co_await rt::sleep(0.01);
      p.set_value();
    }(loop_ran));
    result = co_await bs::authenticate_via_browser(port, bs::Seconds(5));
    // Joined before the block ends, so the ticker is finished with the promise when the test goes
    // on.
    co_await ticker.join();
  }());
  EXPECT_TRUE(result);
  EXPECT_EQ(log.text().find("failed to signal startup"), std::string::npos) << log.text();
  wait_port_free();
}

// Each refusal gets 403 and leaves the flow waiting; it then times out.
TEST_F(SignIn, RefusedCallbacksLeaveTheFlowWaiting) {
  struct Case {
    const char* var;
    const char* value;
  };
  // The rows cover a callback without a state, one with a wrong state, a content type other than
  // JSON, and a Host that is not the local one. Each fails one check while the rest of the request
  // is in order.
  for (auto c : {Case{"FAKE_BROWSER_STATE", "omit"}, Case{"FAKE_BROWSER_STATE", "wrong"},
                 Case{"FAKE_BROWSER_CONTENT_TYPE", "text/plain"},
                 Case{"FAKE_BROWSER_HOST", "evil.example"}}) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ::setenv(c.var, c.value, 1);
    // The short limit is what ends the run: a refusal neither completes nor fails the future, so
    // the flow waits until the time is up.
    auto result = run(0.5);
    ::unsetenv(c.var);
    EXPECT_FALSE(result);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(read_file(status_file), "403");
    EXPECT_NE(log.text().find("[WARNING] Refused sign-in request: "), std::string::npos);
    EXPECT_NE(log.text().find("Authentication timed out."), std::string::npos);
    // The limit is logged in the form it was given, 0.5 here, while a whole 5 is logged without a
    // decimal point.
    EXPECT_NE(log.text().find("(Timeout: 0.5 seconds)"), std::string::npos);
    wait_port_free();
  }
}

// The script posts a wrong state first and then the correct one. The status file reads "403 200",
// showing that both calls went to the same server and that the first did not use up the attempt.
TEST_F(SignIn, CorrectCallbackAfterARefusalStillSucceeds) {
  ::setenv("FAKE_BROWSER_STATE", "wrong", 1);
  ::setenv("FAKE_BROWSER_THEN_OK", "1", 1);
  auto result = run(5);
  ::unsetenv("FAKE_BROWSER_THEN_OK");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user_id, "u1");
  EXPECT_EQ(read_file(status_file), "403 200");
  EXPECT_EQ(shutdowns, 1);
  wait_port_free();
}

// A missing or placeholder API key ends the flow before it binds a port, so no clean-up is
// scheduled and the log holds nothing but the error block.
TEST_F(SignIn, PlaceholderApiKeyStopsBeforeAnyServer) {
  const std::string lines =
      "[ERROR] \n--- Firebase Configuration Error ---\n"
      "[ERROR] ERROR: Firebase configuration is not set correctly.\n"
      "[ERROR] Ensure firebase_config exists and has valid values, or that FIREBASE_CONFIG is "
      "properly loaded.\n"
      "[ERROR] ------------------------------------\n\n";
  // Without any setting the compiled placeholder key applies.
  for (const char* config : {R"({"apiKey": "xTEST_KEY_REPLACE_MEx"})",
                             R"({"apiKey": "YOUR_API_KEY"})", R"({"apiKey": ""})", "{}", ""}) {
    SCOPED_TRACE(config);
    // The last entry is a marker for removing the variable, not for setting it to an empty text.
    // The first entry shows that the placeholder is also recognised inside a longer key.
    if (*config)
      ::setenv("VELKOR_FIREBASE_CONFIG", config, 1);
    else
      ::unsetenv("VELKOR_FIREBASE_CONFIG");
    ::unsetenv("VELKOR_FIREBASE_API_KEY");
    velkor::firebase_config::detail::reload();
    const auto before = log.text().size();
    EXPECT_FALSE(run(5));
    EXPECT_EQ(shutdowns, 0);
    // The new part of the log is compared as a whole, so any further line, such as one about a
    // server starting, would fail the test.
    EXPECT_EQ(log.text().substr(before), lines);
    EXPECT_TRUE(port_free(port));
  }
}

TEST_F(SignIn, PortInUseOnEitherLoopbackAddress) {
  // One address is occupied per round and the other left open. The flow needs both, so either one
  // being taken has to stop it.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    net::ServerOptions o;
    o.host = host;
    o.port = static_cast<std::uint16_t>(port);
    net::HttpServer other(
        o, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
    // The other server is running before the flow starts, which makes the flow's own bind fail.
    other.start();
    const auto before = log.text().size();
    EXPECT_FALSE(run(5));
    // The server never came up, so there is nothing to clean up later.
    EXPECT_EQ(shutdowns, 0);
    // Nothing is shown for a port that is not ours: it could be another program's page.
    EXPECT_EQ(address, "");
    const std::string p = std::to_string(port);
    EXPECT_TRUE(in_order(
        {"[ERROR] Error in server thread for port " + p + ": [Errno 98] Address already in use",
         "[ERROR] \nERROR: Port " + p + " is already in use.\n",
         "[ERROR] Caught exception from future after server start failure: [Errno "
         "98] Address already in use\n"},
        before));
    EXPECT_EQ(log.text().find("Initiating background server shutdown."), std::string::npos);
    // The occupying server is stopped first; until then the port cannot be found free.
    other.stop();
    wait_port_free();
  }
}

TEST_F(SignIn, InvalidRecordIsRefused) {
  // The records hold a null user id, a number, an id with a slash, and no email at all. They are
  // well-formed JSON, so they get past the callback's parsing and are refused when the flow checks
  // the fields.
  for (const char* record : {R"({"user_id": null, "email": "e", "id_token": "t"})",
                             R"({"user_id": 5, "email": "e", "id_token": "t"})",
                             R"({"user_id": "a/b", "email": "e", "id_token": "t"})",
                             R"({"user_id": "u", "id_token": "t"})"}) {
    SCOPED_TRACE(record);
    ::setenv("FAKE_BROWSER_RECORD", record, 1);
    const auto before = log.text().size();
    EXPECT_FALSE(run(5));
    // A server was running in these cases, so one clean-up is scheduled although the sign-in
    // failed.
    EXPECT_EQ(shutdowns, 1);
    const std::string text = log.text().substr(before);
    const auto ok = text.find("[INFO] Authentication successful!\n");
    const auto refused =
        text.find("[ERROR] Authentication callback received invalid data: ['user_id'");
    EXPECT_NE(ok, std::string::npos);
    EXPECT_NE(refused, std::string::npos);
    // The success line comes first because it marks the arrival of the callback; the flow checks
    // the fields after that.
    EXPECT_LT(ok, refused);
    // The refusal names the fields but does not print the token's value.
    EXPECT_EQ(text.find("\"t\""), std::string::npos);
    wait_port_free();
  }
}

// Cancelling during the wait for the login is turned into an empty result. The next tests cover
// earlier phases, where the cancellation reaches the caller.
TEST_F(SignIn, CancelledWaitReturnsNoneAndStopsTheServer) {
  ::setenv("BROWSER", "true", 1);
  // Starts with a value, so that finding it empty at the end shows that the flow really returned
  // none.
  std::optional<bs::AuthData> result{bs::AuthData{}};
  bool awaited_again = false;
  const int before = bs::detail::scheduled_shutdowns();
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(bs::authenticate_via_browser(port, bs::Seconds(30)));
    // Looks for the log line up to 2500 times at 10 ms, 25 seconds in all, which stays below the
    // flow's own limit of 30 seconds.
    for (int i = 0; i < 2500 && log.text().find("Waiting for user login") == std::string::npos; ++i)
      co_await rt::sleep(0.01);
    // The line is written just before the flow settles into waiting; the pause makes the
    // cancellation land inside the wait.
    co_await rt::sleep(0.05);
    task.cancel();
    result = co_await task.join();
    // A further suspension after the join shows that the cancellation was used up by the task and
    // did not carry over to the code that joined it.
    co_await rt::sleep(0.01);
    awaited_again = true;
  }());
  EXPECT_FALSE(result);
  EXPECT_TRUE(awaited_again);
  EXPECT_EQ(bs::detail::scheduled_shutdowns() - before, 1);
  EXPECT_TRUE(in_order({"[INFO] Waiting for user login in browser (Timeout: 30 seconds)...",
                        "[WARNING] Authentication task was cancelled.",
                        "[DEBUG] Initiating background server shutdown."}));
  wait_port_free();
}

// The probes get no 2xx: 20 probes, the warning, the browser all the same, then the page's
// failure (it cannot be built) ends the wait at once.
TEST_F(SignIn, ProbesThatGetNo200) {
  // Probes are sent to a path the server does not know, so it answers 404 and does not count as
  // ready, although it is listening.
  bs::detail::server_seams().probe_target = "/not-there";
  break_page_once_listening();
  // The limit of 30 seconds is not what ends this run: the browser's page request fails with 500,
  // and that failure reaches the future.
  EXPECT_FALSE(run(30));
  EXPECT_EQ(shutdowns, 1);
  const std::string text = log.text();
  // Each search resumes one character after the last match, so every logged probe is counted once.
  std::size_t probes = 0;
  for (auto at = text.find("\"GET /not-there HTTP/1.1\" 404 -"); at != std::string::npos;
       at = text.find("\"GET /not-there HTTP/1.1\" 404 -", at + 1))
    ++probes;
  EXPECT_EQ(probes, 20u);
  EXPECT_TRUE(in_order(
      {"[WARNING] Login server did not respond within 2 seconds; proceeding to open the browser "
       "anyway.",
       "[INFO] Attempting to open browser to " + logged_url() + " for authentication...",
       "[INFO] Waiting for user login in browser (Timeout: 30 seconds)...",
       "[ERROR] An error occurred during authentication waiting: Failed to generate login page: ",
       "[DEBUG] Initiating background server shutdown."}));
  wait_port_free();
}

// The server is running but the browser has not been opened when the cancellation comes. The
// caller sees Cancelled here, not an empty result, and the server still has to be cleaned up.
TEST_F(SignIn, CancellationDuringTheProbesPropagates) {
  ::setenv("BROWSER", "true", 1);
  bs::detail::server_seams().probe_target = "/not-there";
  const int before = bs::detail::scheduled_shutdowns();
  bool propagated = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(bs::authenticate_via_browser(port, bs::Seconds(30)));
    // The probes take at least 2 s of pauses and begin once the server is confirmed.
    for (int i = 0; i < 1000 && log.text().find("started successfully") == std::string::npos; ++i)
      co_await rt::sleep(0.01);
    // The success line comes before the probing, so a short pause puts the cancellation among the
    // probes, well before their two seconds are over.
    co_await rt::sleep(0.05);
    task.cancel();
    try {
      (void)co_await task.join();
    } catch (const rt::Cancelled&) {
      propagated = true;
    }
  }());
  EXPECT_TRUE(propagated);
  // The server had been confirmed, so it takes the normal clean-up and is not treated as a late
  // start.
  EXPECT_EQ(bs::detail::scheduled_shutdowns() - before, 1);
  const std::string text = log.text();
  // Neither line may appear, which shows that the probing stopped at once and no browser was
  // opened afterwards.
  EXPECT_EQ(text.find("Login server did not respond"), std::string::npos);
  EXPECT_EQ(text.find("Attempting to open browser"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] Initiating background server shutdown."), std::string::npos);
  wait_port_free();
}

// The `false` command fails as a browser, and without a display variable there is no graphical one
// to fall back on. The flow goes on waiting all the same, since the user can open the address by
// hand, and then times out.
TEST_F(SignIn, NoBrowserThenTimeOut) {
  ::setenv("BROWSER", "false", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(run(0.3));
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(in_order(
      {"[WARNING] Warning: Could not automatically open browser. Please manually navigate to: " +
           logged_url() + "\n",
       "[INFO] Waiting for user login in browser (Timeout: 0.3 seconds)...",
       "[WARNING] Authentication timed out. No login detected within the time limit.",
       "[DEBUG] Initiating background server shutdown."}));
  wait_port_free();
}

// A server that listens only after the start-up wait gave up is stopped once its start ends; no
// clean-up is scheduled for it, and the port is free again.
TEST_F(SignIn, LateServerIsStopped) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The wait for the start is cut to 50 ms while the hook holds the server back without a limit,
  // so the wait is certain to give up first.
  bs::detail::server_seams().startup_wait = 0.05;
  bs::detail::server_seams().before_signal = [gate] { gate.wait(); };
  // Lets the server go even when the test leaves early; otherwise its thread would stay blocked in
  // the hook. The call on the loop and the destructor both set the promise, and the second attempt
  // throws a future_error that is swallowed because a destructor must not throw.
  struct Release {
    std::promise<void>& p;
    void operator()() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
    ~Release() { (*this)(); }
  } guard{release};
  const int before = bs::detail::scheduled_shutdowns();
  std::optional<bs::AuthData> result;
  // The loop ends only once the late start is over, so the start is let go from the loop.
  rt::run_until_complete([&]() -> rt::Async<void> {
    result = co_await bs::authenticate_via_browser(port, bs::Seconds(5));
    // Called after the flow has returned, so the server is released when nobody is waiting for it
    // any more.
    guard();
  }());
  EXPECT_FALSE(result);
  // The flow gave up before it had a server, so the stop is done by the late start itself and is
  // not counted as a scheduled clean-up.
  EXPECT_EQ(bs::detail::scheduled_shutdowns() - before, 0);
  const std::string p = std::to_string(port);
  EXPECT_TRUE(in_order(
      {"[ERROR] ERROR: Local server thread failed to signal startup on port " + p +
           " within timeout.",
       "[ERROR] Caught exception from future after server start failure: Server thread startup "
       "timeout on port " +
           p,
       "[WARNING] Stopping the sign-in server on port " + p + " that started too late."}));
  wait_port_free();
}

// Cancelled while the server is starting: the cancellation propagates, and the server is stopped
// once its start is over.
TEST_F(SignIn, CancellationDuringTheStartPropagates) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bs::detail::server_seams().before_signal = [gate] {
    (void)gate.wait_for(std::chrono::seconds(30));
  };
  const int before = bs::detail::scheduled_shutdowns();
  bool propagated = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(bs::authenticate_via_browser(port, bs::Seconds(30)));
    // The server thread logs this line before it reaches the hook, so the flow is in the middle of
    // the start when it is cancelled.
    for (int i = 0; i < 1000 && log.text().find("attempting to bind") == std::string::npos; ++i)
      co_await rt::sleep(0.01);
    task.cancel();
    try {
      (void)co_await task.join();
    } catch (const rt::Cancelled&) {
      propagated = true;
    }
    // The server is released after the cancellation has been seen, which shows that the flow did
    // not wait for the start to finish before passing it on.
    release.set_value();
  }());
  EXPECT_TRUE(propagated);
  // No clean-up is counted, as for the server that started late; the warning below shows that it
  // was stopped by the other route.
  EXPECT_EQ(bs::detail::scheduled_shutdowns() - before, 0);
  EXPECT_NE(log.text().find("[WARNING] Stopping the sign-in server on port " +
                            std::to_string(port) + " that started too late."),
            std::string::npos)
      << log.text();
  wait_port_free();
}

// Closed while it waits (Ctrl+R, /logout, quitting): the server refuses the callback of the page
// it served, the flow returns none and says it was closed, and the port is free again.
TEST_F(SignIn, ClosedAttemptRefusesItsPageAndFreesThePort) {
  ::setenv("BROWSER", "true", 1);
  // The starting values are the opposite of what is expected, so a step that did not run makes its
  // check fail.
  bool closed = false;
  std::optional<bs::AuthData> result{bs::AuthData{}};
  int callback_status = -1;
  std::string callback_body;
  bool closed_again = true;
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(bs::authenticate_via_browser(options(30, &closed)));
    for (int i = 0; i < 2500 && log.text().find("Waiting for user login") == std::string::npos; ++i)
      co_await rt::sleep(0.01);
    // The page has to be fetched before the attempt is closed, because its state is handed out
    // with the page. The callback is then refused for being withdrawn and not for a bad state.
    net::Request get;
    get.url = address;
    get.raise_for_status = false;
    const auto page = co_await net::request(get);
    EXPECT_EQ(page.status, 200);
    // The nine characters of the attribute's opening are skipped, and the 64 after them are the
    // state.
    const std::string state = page.body.substr(page.body.find("content=\"") + 9, 64);
    EXPECT_TRUE(bs::close_sign_in());
    // The first call closes the attempt and reports true; the second finds none in progress and
    // reports false.
    closed_again = bs::close_sign_in();
    // The server is going down while this request is made, so either outcome is valid: an answer
    // of 410, or a failed connection, recorded as 0.
    try {
      net::Request post;
      post.method = "POST";
      post.url = "http://127.0.0.1:" + std::to_string(port) + "/callback";
      post.headers = {{"Content-Type", "application/json"}, {"X-Sign-In-State", state}};
      post.body = net::Body::of_raw(RECORD);
      post.raise_for_status = false;
      const auto answer = co_await net::request(std::move(post));
      callback_status = answer.status;
      callback_body = answer.body;
    } catch (const std::exception&) {
      callback_status = 0;  // the server had already gone
    }
    // Joining gives an empty result without an exception, and the `closed` flag tells this apart
    // from a time-out.
    result = co_await task.join();
  }());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(closed_again);
  EXPECT_FALSE(result);
  EXPECT_TRUE(callback_status == 410 || callback_status == 0) << callback_status;
  // While the server still answers, the page is told that nothing was signed in.
  if (callback_status == 410)
    EXPECT_NE(callback_body.find("No sign-in happened: this sign-in was withdrawn"),
              std::string::npos)
        << callback_body;
  EXPECT_NE(log.text().find("[INFO] Closing the sign-in in progress."), std::string::npos);
  // Closing is logged as its own event and does not show up as a cancelled task.
  EXPECT_EQ(log.text().find("Authentication task was cancelled."), std::string::npos);
  wait_port_free();
}

// A second attempt on the same port closes the first, waits for its port and signs in.
TEST_F(SignIn, ANewAttemptClosesTheOneBefore) {
  ::setenv("BROWSER", "true", 1);
  bool first_closed = false;
  std::optional<bs::AuthData> first{bs::AuthData{}};
  std::optional<bs::AuthData> second;
  const int before = bs::detail::scheduled_shutdowns();
  rt::run_until_complete([&]() -> rt::Async<void> {
    // The first attempt uses a browser command that does nothing, so it is still waiting when the
    // second begins. The fake browser is set after that, so the single 200 in the status file
    // belongs to the second attempt.
    auto task = rt::spawn(bs::authenticate_via_browser(options(30, &first_closed)));
    for (int i = 0; i < 2500 && log.text().find("Waiting for user login") == std::string::npos; ++i)
      co_await rt::sleep(0.01);
    ::setenv("BROWSER", std::getenv("FAKE_BROWSER_SCRIPT"), 1);
    // The same port is requested again, which can succeed only after the first server has let it
    // go.
    second = co_await bs::authenticate_via_browser(options(30));
    first = co_await task.join();
  }());
  EXPECT_TRUE(first_closed);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->user_id, "u1");
  EXPECT_EQ(read_file(status_file), "200");
  // Both attempts had a running server, so each schedules its own clean-up.
  EXPECT_EQ(bs::detail::scheduled_shutdowns() - before, 2);
  // A finished sign-in is no longer in progress, so there is nothing left to close.
  EXPECT_FALSE(bs::close_sign_in());
  wait_port_free();
}

// The handler's rows over HTTP, with the state value the page carries.
class Handler : public SignIn {
 protected:
  // The parameters are taken by value because the coroutine suspends during the request and must
  // own them until it resumes. Error statuses are returned and not thrown, since most callers
  // check for a refusal.
  rt::Async<net::Response> post(std::string body, net::Headers headers) {
    net::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    req.headers = std::move(headers);
    req.body = net::Body::of_raw(std::move(body));
    req.raise_for_status = false;
    co_return co_await net::request(std::move(req));
  }
};

// Drives the server directly, without the flow around it, so the future and the shutdown are in
// the test's hands. The order matters: the page supplies the state, the bad bodies then fail the
// future, and the last callback meets a finished sign-in.
TEST_F(Handler, RoutesAndRows) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    // EXPECT is used throughout the coroutine because the fatal ASSERT forms contain a plain
    // return, which a coroutine does not allow.
    EXPECT_TRUE(server);
    net::Request get;
    get.url = bs::login_url(server);
    get.raise_for_status = false;
    auto page = co_await net::request(get);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-type"), "text/html; charset=utf-8");
    auto at = page.body.find("<meta name=\"sign-in-state\" content=\"");
    EXPECT_NE(at, std::string::npos);
    // The searched text is 36 characters long, so the state starts right after it and runs for 64.
    std::string state = page.body.substr(at + 36, 64);
    EXPECT_NE(page.body.find(
                  R"(const firebaseConfig = {"apiKey": "AIzaTest", "authDomain": "x.example"};)"),
              std::string::npos);

    struct Row {
      std::string method, target, host;
      int status;
    };
    std::string p = std::to_string(port);
    // The Host is judged before the path: "/" gets 404 with the right Host but 403 with a wrong
    // port, a foreign name or no Host header. Its case does not matter, as LOCALHOST gets as far
    // as the 501 for the method. A query does not turn "/" into the page.
    for (const auto& row :
         {Row{"GET", "/favicon.ico", "127.0.0.1:" + p, 204}, Row{"GET", "/?x=1", "[::1]:" + p, 404},
          Row{"GET", "/callback", "localhost:" + p, 404}, Row{"POST", "/", "localhost:" + p, 404},
          Row{"GET", "/", "localhost:" + p, 404}, Row{"HEAD", "/", "LOCALHOST:" + p, 501},
          Row{"OPTIONS", "/callback", "localhost:" + p, 501}, Row{"GET", "/", "localhost:1", 403},
          Row{"GET", "/", "evil.example:" + p, 403}, Row{"GET", "/", "", 403}}) {
      // The request is written by hand because these rows need Host values, or none, that differ
      // from the address connected to.
      std::string head = row.method + " " + row.target + " HTTP/1.1\r\n";
      if (!row.host.empty()) head += "Host: " + row.host + "\r\n";
      std::string reply;
      EXPECT_EQ(raw_status(port, head + "Content-Length: 0\r\n\r\n", &reply), row.status)
          << row.method << " " << row.target << " " << row.host;
      if (row.status == 204) EXPECT_EQ(reply.find("Content-type"), std::string::npos);
    }
    net::Request esc;
    // The path decodes to a script tag. The error page must not repeat it unescaped, or the
    // browser would run it.
    esc.url = "http://127.0.0.1:" + p + "/%3Cscript%3E";
    esc.raise_for_status = false;
    auto escaped = co_await net::request(esc);
    EXPECT_EQ(escaped.status, 404);
    EXPECT_EQ(escaped.body.find("<script>"), std::string::npos);

    // A content type with a charset parameter is accepted as JSON. With this and the right state,
    // the rows below are judged by their body alone.
    net::Headers ok = {{"Content-Type", "application/json; charset=utf-8"},
                       {"X-Sign-In-State", state}};
    // Posted values carry the marker "SECRET"; no log line may hold it.
    struct Body {
      std::string body;
      int status;
      std::string line;  // the handler's error line
    };
    // Broken JSON gets 400, while a body that is not an object, not UTF-8 or too large gets 500.
    // In the second row the unterminated string opens after 12 characters, hence column 13 and
    // char 12. The last body has 65536 spaces and 8 more characters, 65544 bytes.
    for (const auto& b : {
             Body{"", 400,
                  "[ERROR] Error decoding JSON from POST data: Expecting value: line 1 column 1 "
                  "(char 0)\n"},
             Body{"{\"user_id\": \"SECRET", 400,
                  "[ERROR] Error decoding JSON from POST data: Unterminated string starting at: "
                  "line 1 column 13 (char 12)\n"},
             Body{"[\"SECRET\"]", 500,
                  "[ERROR] Error processing POST data: Expected a JSON object\n"},
             Body{"\"SECRET\xff\"", 500,
                  "[ERROR] Error processing POST data: Request body is not valid UTF-8\n"},
             Body{"\xef\xbb\xbf{\"SECRET\": 1}", 400,
                  "[ERROR] Error decoding JSON from POST data: Unexpected UTF-8 BOM (decode using "
                  "utf-8-sig): line 1 column 1 (char 0)\n"},
             Body{"\"SECRET" + std::string(64 * 1024, ' ') + "\"", 500,
                  "[ERROR] Error processing POST data: Request body too large\n"},
         }) {
      // The search starts at the log's size before the request, so a line from an earlier body
      // does not count.
      const auto before = log.text().size();
      auto reply = co_await post(b.body, ok);
      EXPECT_EQ(reply.status, b.status) << b.body.substr(0, 20);
      EXPECT_EQ(reply.header("Content-type"), "application/json");
      EXPECT_NE(log.text().find(b.line, before), std::string::npos) << log.text().substr(before);
    }
    // Carries a valid Host, content type and state, so that the Content-Length is the one thing
    // wrong in the next three requests.
    std::string callback_head = "POST /callback HTTP/1.1\r\nHost: localhost:" + p +
                                "\r\nContent-Type: application/json\r\nX-Sign-In-State: " + state +
                                "\r\n";
    EXPECT_EQ(raw_status(port, callback_head + "\r\n"), 500);  // no length
    EXPECT_EQ(raw_status(port, callback_head + "Content-Length: -1\r\n\r\n"), 400);
    EXPECT_EQ(raw_status(port, callback_head + "Content-Length: 1x\r\n\r\n"), 400);
    // The request line is capped at 8 KiB.
    EXPECT_EQ(raw_status(port, "GET /" + std::string(9 * 1024, 'a') +
                                   " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n"),
              414);
    auto forbidden =
        co_await post("{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", "0"}});
    EXPECT_EQ(forbidden.status, 403);
    // The page shows this answer: another attempt's page took no part in this sign-in.
    EXPECT_EQ(forbidden.body, R"({"status": "error", "message": "No sign-in happened: this page )"
                              R"(does not belong to the sign-in velkor is waiting for (it was )"
                              R"(withdrawn or has finished). Use the newest address velkor )"
                              R"(showed."})");
    // Posted failures reached the future: the first one failed it.
    EXPECT_TRUE(co_await done_within(future, 5.0));
    bool failed = false;
    // The empty body came first, so its error is the one kept; the failures after it do not
    // replace it.
    try {
      (void)future.result();
    } catch (const rt::ValueError& e) {
      failed = std::string(e.what()).rfind("Invalid JSON received: ", 0) == 0;
    }
    EXPECT_TRUE(failed);
    // A finished sign-in takes no further record, and its page says so.
    auto late = co_await post("{}", ok);
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body, R"({"status": "error", "message": "This sign-in has already finished; )"
                         R"(nothing more was signed in. Run /login in velkor to sign in again."})");
    // No flow is running that would schedule a clean-up, so the test stops the server itself.
    bs::detail::shutdown_server_sync(server);
  }());
  const std::string text = log.text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  for (const std::string& line : {
           "[DEBUG] HTTP Server: \"GET /favicon.ico HTTP/1.1\" 204 -\n",
           "[ERROR] HTTP Server Error: code 404, message File not found: /?x=1\n",
           "[ERROR] HTTP Server Error: code 404, message File not found: /callback\n",
           "[ERROR] HTTP Server Error: code 501, message Unsupported method ('HEAD')\n",
           "[ERROR] HTTP Server Error: code 501, message Unsupported method ('OPTIONS')\n",
           "[ERROR] Error processing POST data: Missing Content-Length header\n",
           "[WARNING] Refused sign-in request: unexpected Host\n",
           "[WARNING] Refused sign-in request: missing or wrong state\n",
           "[WARNING] Warning: Received incomplete auth data structure from browser. Missing one "
           "of 'user_id', 'email', 'id_token'.\n",
           "[WARNING] Future was already done when POST callback received.\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  wait_port_free();
}

// A client that does not deliver its request in time is dropped with a warning; the others are
// served meanwhile, and the future stays pending for the real callback.
TEST_F(Handler, StalledClientIsDropped) {
  // Cut from the usual ten seconds, so the stalled client is dropped quickly.
  bs::detail::server_seams().read_timeout = 0.5;
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    const std::string p = std::to_string(port);
    // Starts with a marker, so that the empty text expected later shows that the request ran and
    // received nothing.
    std::string stalled_reply = "unset";
    std::string page;
    // raw_status() blocks, so both clients run off the loop. The first announces 40 bytes and
    // sends 6, and the page request beside it has to be answered without waiting for the rest.
    co_await rt::to_thread([&] {
      std::thread stalled([&] {
        raw_status(port,
                   "POST /callback HTTP/1.1\r\nHost: localhost:" + p +
                       "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"user",
                   &stalled_reply);
      });
      raw_status(port,
                 "GET " + page_path(server) + " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n",
                 &page);
      stalled.join();
    });
    EXPECT_EQ(stalled_reply, "");  // closed without a reply
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u);
    // The dropped request must not fail the sign-in; a completion it caused would arrive well
    // within this half second.
    EXPECT_FALSE(co_await done_within(future, 0.5));
    // The page fetched beside the stalled client supplies the state for the real callback, which
    // then completes the same future.
    std::string state = page.substr(page.find("content=\"") + 9, 64);
    auto reply =
        co_await post(RECORD, {{"Content-Type", "application/json"}, {"X-Sign-In-State", state}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(co_await done_within(future, 5.0));
    bs::detail::shutdown_server_sync(server);
  }());
  EXPECT_NE(log.text().find("[WARNING] Refused sign-in request: request not delivered in time\n"),
            std::string::npos);
  wait_port_free();
}

TEST(HandlerDefaults, ProductTiming) {
  // A newly made object holds the default waits, independent of what a test has put into the
  // shared one.
  bs::detail::ServerSeams seams;
  EXPECT_EQ(seams.startup_wait, 5.0);
  EXPECT_EQ(seams.read_timeout, 10.0);
}

TEST_F(Handler, ListensOnLoopbackOnlyAndAnswersLateCallbacks) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    // The listening sockets are read from the system's own list. If the command cannot run, the
    // listing stays empty and the comparison below fails.
    FILE* ss = ::popen("ss -ltnH", "r");
    std::string listing;
    char buf[512];
    while (ss && std::fgets(buf, sizeof buf, ss)) listing += buf;
    if (ss) ::pclose(ss);
    std::vector<std::string> ours;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string state, recvq, sendq, local;
      // The local address is the fourth column, so the three before it are read and dropped.
      words >> state >> recvq >> sendq >> local;
      // The colon is part of the comparison, so port 5000 is not mistaken for 15000.
      if (local.size() > std::to_string(port).size() && local.ends_with(":" + std::to_string(port)))
        ours.push_back(local);
    }
    // Sorting makes the order independent of the listing; the digit sorts before the bracket, so
    // the IPv4 address comes first.
    std::sort(ours.begin(), ours.end());
    // Exactly these two entries are expected, so an extra socket on a wildcard or outside address
    // would fail the test.
    EXPECT_EQ(ours, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port),
                                              "[::1]:" + std::to_string(port)}));

    // What the flow does on time-out; a callback after it is told the sign-in has finished.
    future.cancel();
    // Cancelling the future does not stop the server. The server has to be told as well, and it
    // then answers a late callback with 409 while it is still up.
    bs::detail::future_finished(server);
    std::string page;
    // The page is still served after the time-out, and its state is needed to get past the 403
    // check and reach the answer for a finished sign-in.
    raw_status(port,
               "GET " + page_path(server) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                   "\r\n\r\n",
               &page);
    auto at = page.find("content=\"");
    std::string state = page.substr(at + 9, 64);
    auto reply =
        co_await post("{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", state}});
    EXPECT_EQ(reply.status, 409);
    bs::detail::shutdown_server_sync(server);
  }());
  EXPECT_NE(log.text().find("[WARNING] Future was already done when POST callback received."),
            std::string::npos);
  wait_port_free();
}

TEST_F(Handler, PageThatCannotBeBuiltFailsTheFuture) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    // The server starts with a good configuration, and the variable is broken afterwards, so the
    // failure comes from building the page and not from the start.
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    ::setenv("VELKOR_FIREBASE_CONFIG", "[1]", 1);
    velkor::firebase_config::detail::reload();
    std::string reply;
    // This call blocks the loop, which works because the server answers from its own thread; the
    // failure it posts is picked up in the wait below.
    EXPECT_EQ(raw_status(port,
                         "GET " + page_path(server) +
                             " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
                         &reply),
              500);
    EXPECT_NE(reply.find("Server Error: Failed to generate login page."), std::string::npos);
    std::string message;
    // The limit of two seconds turns a failure that does not arrive into an error of the test and
    // not an endless wait.
    try {
      (void)co_await rt::wait_for(future.wait(), 2.0);
    } catch (const rt::RuntimeError& e) {
      message = e.what();
    }
    EXPECT_EQ(message.rfind("Failed to generate login page: ", 0), 0u) << message;
    bs::detail::shutdown_server_sync(server);
  }());
  EXPECT_NE(log.text().find("[ERROR] Error encoding HTML or replacing config: "),
            std::string::npos);
  wait_port_free();
}

TEST_F(Handler, StateFromAnEarlierAttemptIsRefused) {
  bs::SignInFuture f1;
  // Both handlers share one future, and still each makes its own state, so a state belongs to one
  // attempt and not to the future.
  auto h1 = bs::create_auth_handler(rt::loop(), f1);
  auto h2 = bs::create_auth_handler(rt::loop(), f1);
  EXPECT_EQ(h1.state().size(), 64u);
  EXPECT_NE(h1.state(), h2.state());
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    // The state is genuine but comes from a handler that is not the running server's, so it is
    // refused and the future stays pending.
    auto reply = co_await post(
        "{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", h1.state()}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(co_await done_within(future, 0.5));
    bs::detail::shutdown_server_sync(server);
  }());
}

}  // namespace

namespace {

// The one-time address: no key, a wrong key or a second fetch gets no page; a callback must carry
// the state of the page that was served.
TEST_F(Handler, OneTimeAddress) {
  // The order of the requests is the point: wrong addresses first, then the single valid fetch, a
  // repeated one, a foreign state and finally the right callback.
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto server = co_await bs::start_local_server_thread(port, rt::loop(), future);
    const std::string p = std::to_string(port);
    const std::string path = page_path(server);
    auto get = [&](const std::string& target, std::string* reply = nullptr) {
      return raw_status(port, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n",
                        reply);
    };
    // A callback before any page was served is refused whatever it carries.
    auto early = co_await post(
        RECORD, {{"Content-Type", "application/json"}, {"X-Sign-In-State", std::string(64, '0')}});
    EXPECT_EQ(early.status, 403);
    // The targets are no key, a wrong key of the right length, one character too many, one too
    // few, a trailing slash, and the key as a query. With its slash the path has 33 characters, so
    // the first 32 lack the last digit. None of them uses up the address, as the next fetch
    // succeeds.
    for (const std::string& target : {std::string("/"), "/" + std::string(32, '0'), path + "0",
                                      path.substr(0, 32), path + "/", "/?key=" + path.substr(1)}) {
      std::string reply;
      EXPECT_EQ(get(target, &reply), 404) << target;
      EXPECT_EQ(reply.find("sign-in-state"), std::string::npos) << target;
    }
    std::string page;
    EXPECT_EQ(get(path, &page), 200);
    const auto at = page.find("<meta name=\"sign-in-state\" content=\"");
    EXPECT_NE(at, std::string::npos);
    // EXPECT does not stop the test, so a page without the tag gives an empty state here; adding
    // 36 to the not-found value would wrap round to a wrong position.
    const std::string state = at == std::string::npos ? "" : page.substr(at + 36, 64);
    std::string again;
    EXPECT_EQ(get(path, &again), 403);
    // The refusal must not reveal the state, or a second visitor could complete the sign-in with
    // it.
    EXPECT_EQ(again.find(state), std::string::npos);
    EXPECT_NE(again.find("already opened"), std::string::npos) << again;
    // Another attempt's state is refused and leaves the future pending: a completion it set off
    // would reach the loop within milliseconds, and none comes in half a second.
    const auto other = bs::create_auth_handler(rt::loop(), future).state();
    auto wrong =
        co_await post(RECORD, {{"Content-Type", "application/json"}, {"X-Sign-In-State", other}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_FALSE(co_await done_within(future, 0.5));
    // The correct state still works after the refused fetch and the refused callback, so neither
    // of them ended the attempt.
    auto right =
        co_await post(RECORD, {{"Content-Type", "application/json"}, {"X-Sign-In-State", state}});
    EXPECT_EQ(right.status, 200);
    EXPECT_TRUE(co_await done_within(future, 5.0));
    bs::detail::shutdown_server_sync(server);
  }());
  const std::string text = log.text();
  EXPECT_NE(text.find("[WARNING] Refused sign-in request: no page was served yet\n"),
            std::string::npos);
  EXPECT_NE(text.find("[WARNING] Refused sign-in request: the page was already served\n"),
            std::string::npos);
  // Even for the page that was served, the request line is logged with the key replaced.
  EXPECT_NE(text.find("\"GET /<key> HTTP/1.1\" 200 -"), std::string::npos);
  wait_port_free();
}

// Against the identity emulator the page loads nothing from outside and names the emulator.
TEST(SignInPage, EmulatorPageStandsAlone) {
  // Both pages are built from the same configuration and state without any server; the third
  // argument is what turns the second into the emulator's page.
  const Json config = {{"apiKey", "k"}, {"projectId", "p"}};
  const std::string production = bs::detail::build_page(config, std::string(64, 'a'));
  const std::string offline =
      bs::detail::build_page(config, std::string(64, 'a'), "http://127.0.0.1:9");
  EXPECT_NE(production.find("https://www.gstatic.com/firebasejs/9.6.10/firebase-app-compat.js"),
            std::string::npos);
  // None of the usual ways of loading something from elsewhere may occur, since the page has to
  // work without a network.
  for (const char* outside : {"src=", "href=", "<link", "import("})
    EXPECT_EQ(offline.find(outside), std::string::npos) << outside;
  // A placeholder left in the text would mean that one of the template's values was not filled in.
  EXPECT_EQ(offline.find("_placeholder}"), std::string::npos);
  EXPECT_NE(offline.find(R"(const authEmulator = "http://127.0.0.1:9";)"), std::string::npos);
  EXPECT_NE(offline.find(R"(const firebaseConfig = {"apiKey": "k", "projectId": "p"};)"),
            std::string::npos);
  EXPECT_NE(offline.find("<meta name=\"sign-in-state\" content=\"" + std::string(64, 'a') + "\">"),
            std::string::npos);
  // The same record, sent the same way, as the production page.
  for (const char* part : {"'X-Sign-In-State': signInState", "fetch('/callback'",
                           "user_id:", "email:", "id_token:", "refresh_token:"})
    EXPECT_NE(offline.find(part), std::string::npos) << part;
}

}  // namespace
