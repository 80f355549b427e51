// Browser sign-in over real HTTP on 127.0.0.1 and ::1, with a fake browser script.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "velkor/browser_sign_in.hpp"
#include "velkor/firebase_config.hpp"
#include "velkor/utils.hpp"

namespace bs = velkor::browser_sign_in;
namespace rt = velkor::platform::runtime;
namespace net = velkor::platform::net;
using Json = bs::Json;

namespace {

// Lets a short-lived server take a port, notes its number and gives it up again. The port must be
// asked for between start and stop.
int free_port() {
  net::HttpServer probe(
      {}, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  probe.start();
  int port = probe.port();
  probe.stop();
  return port;
}

// Tests a port by actually listening on it. FileError is taken to mean that the port is in use;
// another exception goes through to the test.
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

// A file that cannot be opened gives "", so a status file that was not written fails the
// comparison with "200" or "403" and does not throw.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends raw request bytes to 127.0.0.1:port and returns the status code of the reply (0: none).
int raw_status(int port, const std::string& request, std::string* reply_out = nullptr) {
  // A plain socket is used because the tests need requests that an HTTP client would not send,
  // such as one without a Host header or with a length of "1x".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads until the server closes the connection, since the reply's own length is not looked at. A
  // server that kept the connection open would block this loop.
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply_out) *reply_out = reply;
  // In "HTTP/1.1 200" the code takes positions 9 to 11, so a reply under 12 characters cannot hold
  // one and counts as no reply.
  if (reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// The key "extra" is not part of the result but must appear in the logged list of keys. The token
// values are distinctive enough to be searched for in the log.
const char* RECORD =
    R"({"user_id": "u1", "email": "a@b.c", "id_token": "tok.en.sig", "refresh_token": "r1", "extra": 1})";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELKOR_FIREBASE_CONFIG", R"({"apiKey": "AIzaTest", "authDomain": "x.example"})", 1);
    // The configuration is kept once loaded, so each change of the environment variable has to be
    // followed by a reload.
    velkor::firebase_config::detail::reload();
    // HOME and FAKE_BROWSER_SCRIPT must be set by whoever starts the tests. A null from getenv is
    // not allowed in either use.
    status_file = std::string(std::getenv("HOME")) + "/status";
    ::setenv("BROWSER", std::getenv("FAKE_BROWSER_SCRIPT"), 1);
    ::setenv("FAKE_BROWSER_STATUS", status_file.c_str(), 1);
    ::setenv("FAKE_BROWSER_RECORD", RECORD, 1);
    ::unsetenv("FAKE_BROWSER_STATE");
    ::unsetenv("FAKE_BROWSER_HOST");
    ::unsetenv("FAKE_BROWSER_CONTENT_TYPE");
    port = free_port();
  }
  void TearDown() override {
    // Stops servers that a failed test may have left running, before the configuration they use to
    // build the page is changed.
    bs::detail::stop_live_servers();
    ::unsetenv("VELKOR_FIREBASE_CONFIG");
    velkor::firebase_config::detail::reload();
  }
  // Runs the flow and waits for its clean-up, so the port is free afterwards.
  std::optional<bs::AuthData> run(bs::Seconds timeout) {
    // The counter runs on over the whole process, so the difference gives the shutdowns scheduled
    // by this run alone.
    int before = bs::detail::scheduled_shutdowns();
    auto result = rt::run_until_complete(bs::authenticate_via_browser(port, timeout));
    shutdowns = bs::detail::scheduled_shutdowns() - before;
    return result;
  }
  void wait_port_free() {
    // The server may stop a little after the flow returns. This allows up to 100 pauses of 20 ms,
    // about 2 seconds, and then the last check decides.
    for (int i = 0; i < 100 && !port_free(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port_free(port));
  }
  velkor::testing::LogCapture log;
  std::string status_file;
  int port = 0;
  int shutdowns = 0;
};

TEST_F(SignIn, FakeBrowserCompletesTheFlow) {
  auto result = run(5);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user_id, "u1");
  EXPECT_EQ(result->email, "a@b.c");
  EXPECT_EQ(result->id_token, "tok.en.sig");
  EXPECT_EQ(result->refresh_token, "r1");
  // The fake browser writes the status of its callback here, so the test sees the browser's side
  // of the exchange as well as the result.
  EXPECT_EQ(read_file(status_file), "200");
  EXPECT_EQ(shutdowns, 1);
  auto text = log.text();
  EXPECT_NE(text.find("[INFO] Waiting for user login in browser (Timeout: 5 seconds)..."),
            std::string::npos);
  // The log lists the keys that were received; the two checks below make sure that the token
  // values are not there.
  EXPECT_NE(text.find("[DEBUG] Received auth data from browser: ['user_id', 'email', 'id_token', "
                      "'refresh_token', 'extra']"),
            std::string::npos);
  EXPECT_EQ(text.find("tok.en.sig"), std::string::npos);
  EXPECT_EQ(text.find("r1\""), std::string::npos);
  wait_port_free();
}

// Each refusal gets 403 and leaves the flow waiting; it then times out.
TEST_F(SignIn, RefusedCallbacksLeaveTheFlowWaiting) {
  struct Case {
    const char* var;
    const char* value;
  };
  // Each row departs from a good callback in one respect: state missing, state wrong, content
  // type, or host. The variable is unset after the run so that the departures do not add up.
  for (auto c : {Case{"FAKE_BROWSER_STATE", "omit"}, Case{"FAKE_BROWSER_STATE", "wrong"},
                 Case{"FAKE_BROWSER_CONTENT_TYPE", "text/plain"},
                 Case{"FAKE_BROWSER_HOST", "evil.example"}}) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ::setenv(c.var, c.value, 1);
    // A refused callback does not end the flow, so the short timeout decides how long each row
    // takes.
    auto result = run(0.5);
    ::unsetenv(c.var);
    EXPECT_FALSE(result);
    EXPECT_EQ(read_file(status_file), "403");
    EXPECT_NE(log.text().find("[WARNING] Refused sign-in request: "), std::string::npos);
    EXPECT_NE(log.text().find("Authentication timed out."), std::string::npos);
    EXPECT_NE(log.text().find("(Timeout: 0.5 seconds)"), std::string::npos);
    wait_port_free();
  }
}

TEST_F(SignIn, CorrectCallbackAfterARefusalStillSucceeds) {
  ::setenv("FAKE_BROWSER_STATE", "wrong", 1);
  ::setenv("FAKE_BROWSER_THEN_OK", "1", 1);
  auto result = run(5);
  ::unsetenv("FAKE_BROWSER_THEN_OK");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user_id, "u1");
  // Both codes come from one flow: the wrong state gets 403, then the correct callback on the same
  // server gets 200. A refusal therefore must not use up the attempt.
  EXPECT_EQ(read_file(status_file), "403 200");
  wait_port_free();
}

TEST_F(SignIn, PlaceholderApiKeyStopsBeforeAnyServer) {
  ::setenv("VELKOR_FIREBASE_CONFIG", R"({"apiKey": "xTEST_KEY_REPLACE_MEx"})", 1);
  velkor::firebase_config::detail::reload();
  EXPECT_FALSE(run(5));
  // No shutdown was scheduled, which fits a flow that gave up before it had a server to clean up.
  EXPECT_EQ(shutdowns, 0);
  EXPECT_NE(log.text().find("[ERROR] ERROR: Firebase configuration is not set correctly."),
            std::string::npos);
  EXPECT_NE(log.text().find("[ERROR] ------------------------------------\n"), std::string::npos);
}

TEST_F(SignIn, PortInUseOnEitherLoopbackAddress) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    net::ServerOptions o;
    o.host = host;
    o.port = static_cast<std::uint16_t>(port);
    net::HttpServer other(
        o, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
    other.start();
    EXPECT_FALSE(run(5));
    EXPECT_EQ(shutdowns, 0);
    auto text = log.text();
    EXPECT_NE(text.find("[ERROR] Error in server thread for port " + std::to_string(port) + ": "),
              std::string::npos);
    EXPECT_NE(text.find("[ERROR] \nERROR: Port " + std::to_string(port) + " is already in use."),
              std::string::npos);
    // 98 is Linux's number for "address already in use", which ties this expectation to that
    // platform.
    EXPECT_NE(
        text.find("Caught exception from future after server start failure: [Errno 98] Address "
                  "already in use"),
        std::string::npos);
    // The other server has to go before the wait, as it is the one holding the port, and the next
    // round uses the same port for the other address.
    other.stop();
    wait_port_free();
  }
}

TEST_F(SignIn, InvalidRecordIsRefused) {
  // The user id is null, a number, or contains a slash; in the last record the email is missing.
  // user_id is the first key in each, which is why the log check can end at ['user_id'.
  for (const char* record : {R"({"user_id": null, "email": "e", "id_token": "t"})",
                             R"({"user_id": 5, "email": "e", "id_token": "t"})",
                             R"({"user_id": "a/b", "email": "e", "id_token": "t"})",
                             R"({"user_id": "u", "id_token": "t"})"}) {
    SCOPED_TRACE(record);
    ::setenv("FAKE_BROWSER_RECORD", record, 1);
    EXPECT_FALSE(run(5));
    EXPECT_NE(log.text().find("[ERROR] Authentication callback received invalid data: ['user_id'"),
              std::string::npos);
    wait_port_free();
  }
}

TEST_F(SignIn, CancelledWaitReturnsNoneAndStopsTheServer) {
  ::setenv("BROWSER", "true", 1);
  // Starts out filled, so that the final check proves that the cancelled task really returned an
  // empty result.
  std::optional<bs::AuthData> result{bs::AuthData{}};
  bool awaited_again = false;
  // The coroutine uses the lambda's captures while it runs. That works because run_until_complete
  // finishes within this same statement, before the temporary lambda is destroyed.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(bs::authenticate_via_browser(port, bs::Seconds(30)));
    // BROWSER is the command "true", which exits without opening the page, so no callback comes.
    // The half second lets the flow get as far as waiting before it is cancelled.
    co_await rt::sleep(0.5);
    task.cancel();
    // Joining gives an empty result and does not throw: the flow handles the cancellation itself.
    // The short sleep after it shows that the outer coroutine can still await and was not
    // cancelled too.
    result = co_await task.join();
    co_await rt::sleep(0.01);
    awaited_again = true;
  }());
  EXPECT_FALSE(result);
  EXPECT_TRUE(awaited_again);
  EXPECT_NE(log.text().find("[WARNING] Authentication task was cancelled."), std::string::npos);
  wait_port_free();
}

// The handler's rows over HTTP, with the state value the page carries.
class Handler : public SignIn {
 protected:
  rt::Async<net::Response> post(std::string body, net::Headers headers) {
    net::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    req.headers = std::move(headers);
    // The body is sent byte for byte, which lets the tests post broken JSON and invalid UTF-8.
    req.body = net::Body::of_raw(std::move(body));
    // The tests expect many error statuses, so these have to come back as replies and not as
    // exceptions.
    req.raise_for_status = false;
    co_return co_await net::request(std::move(req));
  }
};

TEST_F(Handler, RoutesAndRows) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    // The server runs in a thread of its own and is given this loop and the future to report to.
    // It must be stopped before the future goes out of scope.
    auto [server, thread] = bs::start_local_server_thread(port, rt::loop(), future);
    // EXPECT is used throughout the coroutine bodies because ASSERT contains a plain return, which
    // a coroutine does not allow.
    EXPECT_TRUE(server);
    net::Request get;
    get.url = "http://localhost:" + std::to_string(port) + "/";
    get.raise_for_status = false;
    auto page = co_await net::request(get);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-type"), "text/html; charset=utf-8");
    auto at = page.body.find("<meta name=\"sign-in-state\" content=\"");
    EXPECT_NE(at, std::string::npos);
    // The text searched for is 36 characters long, so the state begins right after it and runs for
    // 64 characters.
    std::string state = page.body.substr(at + 36, 64);
    EXPECT_NE(page.body.find(
                  R"(const firebaseConfig = {"apiKey": "AIzaTest", "authDomain": "x.example"};)"),
              std::string::npos);

    struct Row {
      std::string method, target, host;
      int status;
    };
    std::string p = std::to_string(port);
    // The first rows have an accepted host and test the route: a query string makes "/" unknown,
    // each path has one method, and HEAD and OPTIONS are not implemented. [::1] is accepted
    // although the connection is to 127.0.0.1. The last three get 403 for a wrong port, a foreign
    // name and no Host header.
    for (const auto& row :
         {Row{"GET", "/favicon.ico", "127.0.0.1:" + p, 204}, Row{"GET", "/?x=1", "[::1]:" + p, 404},
          Row{"GET", "/callback", "localhost:" + p, 404}, Row{"POST", "/", "localhost:" + p, 404},
          Row{"HEAD", "/", "LOCALHOST:" + p, 501},
          Row{"OPTIONS", "/callback", "localhost:" + p, 501}, Row{"GET", "/", "localhost:1", 403},
          Row{"GET", "/", "evil.example:" + p, 403}, Row{"GET", "/", "", 403}}) {
      std::string head = row.method + " " + row.target + " HTTP/1.1\r\n";
      if (!row.host.empty()) head += "Host: " + row.host + "\r\n";
      std::string reply;
      // This call blocks the loop's thread until the reply is in. It does not deadlock because the
      // server answers from its own thread.
      EXPECT_EQ(raw_status(port, head + "Content-Length: 0\r\n\r\n", &reply), row.status)
          << row.method << " " << row.target << " " << row.host;
      if (row.status == 204) EXPECT_EQ(reply.find("Content-type"), std::string::npos);
    }
    net::Request esc;
    // The path decodes to <script>, which the 404 page must not repeat unescaped.
    esc.url = "http://127.0.0.1:" + p + "/%3Cscript%3E";
    esc.raise_for_status = false;
    auto escaped = co_await net::request(esc);
    EXPECT_EQ(escaped.status, 404);
    EXPECT_EQ(escaped.body.find("<script>"), std::string::npos);

    net::Headers ok = {{"Content-Type", "application/json; charset=utf-8"},
                       {"X-Sign-In-State", state}};
    struct Body {
      std::string body;
      int status;
    };
    // Text that fails to parse as JSON gives 400: empty, cut short, or starting with a byte order
    // mark. The rest give 500: valid JSON that is not an object, bytes that are not UTF-8, and a
    // body of 65537 bytes, one more than 64 KiB.
    for (const auto& b :
         {Body{"", 400}, Body{"{\"user_id\": ", 400}, Body{"[1]", 500}, Body{"\xff\xfe", 500},
          Body{"\xef\xbb\xbf{}", 400}, Body{std::string(64 * 1024 + 1, ' '), 500}}) {
      auto reply = co_await post(b.body, ok);
      EXPECT_EQ(reply.status, b.status) << b.body.substr(0, 20);
      EXPECT_EQ(reply.header("Content-type"), "application/json");
    }
    // Ends without the blank line, so that each request below can add its own length header, or
    // none, before closing the head.
    std::string callback_head = "POST /callback HTTP/1.1\r\nHost: localhost:" + p +
                                "\r\nContent-Type: application/json\r\nX-Sign-In-State: " + state +
                                "\r\n";
    EXPECT_EQ(raw_status(port, callback_head + "\r\n"), 500);  // no length
    EXPECT_EQ(raw_status(port, callback_head + "Content-Length: -1\r\n\r\n"), 400);
    EXPECT_EQ(raw_status(port, callback_head + "Content-Length: 1x\r\n\r\n"), 400);
    auto forbidden =
        co_await post("{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", "0"}});
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, R"({"status": "error", "message": "Forbidden"})");
    // Posted failures reached the future: the first one failed it.
    co_await rt::sleep(0.05);
    // The pause before this gives the loop time to take in what the server thread passed to it.
    EXPECT_TRUE(future.done());
    bool failed = false;
    try {
      (void)future.result();
    } catch (const rt::ValueError& e) {
      // The future keeps its first outcome. The empty body was the first failed post, so its JSON
      // error is the one found here, not that of a later row.
      failed = std::string(e.what()).rfind("Invalid JSON received: ", 0) == 0;
    }
    EXPECT_TRUE(failed);
    // A callback that arrives after the future is done still gets 200; the log check after the
    // loop shows that it was noticed.
    auto late = co_await post("{}", ok);
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, R"({"status": "success"})");
    bs::detail::shutdown_server_sync(server);
  }());
  EXPECT_NE(log.text().find("Future was already done when POST callback received."),
            std::string::npos);
  wait_port_free();
}

TEST_F(Handler, ListensOnLoopbackOnlyAndAnswersLateCallbacks) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto [server, thread] = bs::start_local_server_thread(port, rt::loop(), future);
    // Asks the system for its listening TCP sockets, with numeric addresses and no header line. If
    // ss cannot be run the listing stays empty and the comparison fails.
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
      words >> state >> recvq >> sendq >> local;
      // The colon is part of the match so that port 1234 does not also match 51234.
      if (local.size() > std::to_string(port).size() && local.ends_with(":" + std::to_string(port)))
        ours.push_back(local);
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port),
                                              "[::1]:" + std::to_string(port)}));

    // What the flow does on time-out; a callback after it still gets 200.
    future.cancel();
    bs::detail::future_finished(server);
    std::string page;
    // The page is still served after the future was cancelled, and it carries the state needed for
    // the late callback. The state is taken from the first content attribute in the reply.
    raw_status(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
               &page);
    auto at = page.find("content=\"");
    std::string state = page.substr(at + 9, 64);
    auto reply =
        co_await post("{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", state}});
    EXPECT_EQ(reply.status, 200);
    bs::detail::shutdown_server_sync(server);
  }());
  EXPECT_NE(log.text().find("[WARNING] Future was already done when POST callback received."),
            std::string::npos);
  wait_port_free();
}

TEST_F(Handler, PageThatCannotBeBuiltFailsTheFuture) {
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto [server, thread] = bs::start_local_server_thread(port, rt::loop(), future);
    ::setenv("VELKOR_FIREBASE_CONFIG", "[1]", 1);
    // The configuration changes after the server has started, so it is the page request that fails
    // and not the start. [1] is valid JSON but not an object.
    velkor::firebase_config::detail::reload();
    std::string reply;
    EXPECT_EQ(
        raw_status(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
                   &reply),
        500);
    EXPECT_NE(reply.find("Server Error: Failed to generate login page."), std::string::npos);
    std::string message;
    // The failure must reach the waiting flow as well as the browser. The wait has a limit of 2
    // seconds, so a future that is not failed cannot hang the test.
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
  // Neither handler is attached to a server; they are made for their states. Each handler gets its
  // own, even when two share a future.
  auto h1 = bs::create_auth_handler(rt::loop(), f1);
  auto h2 = bs::create_auth_handler(rt::loop(), f1);
  EXPECT_EQ(h1.state().size(), 64u);
  EXPECT_NE(h1.state(), h2.state());
  rt::run_until_complete([&]() -> rt::Async<void> {
    bs::SignInFuture future;
    auto [server, thread] = bs::start_local_server_thread(port, rt::loop(), future);
    // The state has the right form and length but belongs to another handler, so the refusal rests
    // on its value alone.
    auto reply = co_await post(
        "{}", {{"Content-Type", "application/json"}, {"X-Sign-In-State", h1.state()}});
    EXPECT_EQ(reply.status, 403);
    // The refusal leaves the future open, so a correct callback could still complete the sign-in.
    EXPECT_FALSE(future.done());
    bs::detail::shutdown_server_sync(server);
  }());
}

}  // namespace
