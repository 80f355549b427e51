#pragma once
// Browser sign-in: a local page on the loopback interface that signs the user in with the
// backend's web SDK (or, against the identity emulator, with its REST interface) and posts the
// account's record back to /callback, and the flow that starts that server, opens the browser at
// the page's one-time address and waits for the record.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::browser_sign_in {

using Json = nlohmann::ordered_json;
// Completed on the loop only, with the posted record (the four keys at most) or an error.
using SignInFuture = platform::runtime::Future<Json>;

// The page, with "{firebase_config_placeholder}" and "{sign_in_state_placeholder}" once each.
extern const std::string_view HTML_TEMPLATE;
// The page served instead while FIREBASE_AUTH_EMULATOR_HOST is set: no outside script, the
// emulator's accounts as buttons and an e-mail and password form. It also holds
// "{auth_emulator_placeholder}" once, where the emulator's origin goes.
extern const std::string_view EMULATOR_HTML_TEMPLATE;

// The signed-in account's credentials as the page posted them.
struct AuthData {
  std::string user_id;
  std::optional<std::string> email;
  std::string id_token;
  std::optional<std::string> refresh_token;  // none when null or not posted
};

// A number of seconds that keeps the text its setting or argument prints as ("300", "0.5").
struct Seconds {
  Seconds(int s);     // NOLINT(google-explicit-constructor)
  Seconds(double s);  // NOLINT(google-explicit-constructor)
  double value;
  std::string text;
};

// The request handler of one sign-in attempt. Copies share the loop, the future, the key and the
// state value; it runs on the server's threads and reaches the future only through post_to_loop.
// The page lives at "/<key>" and is served once; a callback needs the state of that page.
class AuthHandler {
 public:
  struct Binding {
    boost::asio::io_context* loop = nullptr;
    SignInFuture future;
    // Mirrors future.done() for the server's threads; set on the loop.
    std::atomic<bool> done{false};
    std::string key;                  // 32 hex digits: 128 random bits, the page's one-time path
    std::string state;                // 64 hex digits
    std::atomic<bool> served{false};  // the page has gone out once
    std::atomic<bool> closed{false};  // the attempt is over: every request is refused
    std::uint16_t port = 0;
  };

  explicit AuthHandler(std::shared_ptr<Binding> binding) : binding_(std::move(binding)) {}

  platform::net::ServerReply operator()(const platform::net::ServerRequest& req) const;
  platform::net::ServerReply do_GET(const platform::net::ServerRequest& req) const;
  platform::net::ServerReply do_POST(const platform::net::ServerRequest& req) const;
  static void log_message(std::string_view note);
  static void log_error(std::string_view note);

  const std::string& state() const { return binding_->state; }
  const std::string& key() const { return binding_->key; }
  const std::shared_ptr<Binding>& binding() const { return binding_; }
  // The server's port, for the Host check; set before the first request.
  void set_port(std::uint16_t port) const { binding_->port = port; }

 private:
  std::shared_ptr<Binding> binding_;
};

// A fresh handler for one attempt, with a new random key and state value. No side effects.
AuthHandler create_auth_handler(boost::asio::io_context& loop, SignInFuture future);

// A started sign-in server: the HttpServer listening on both loopback addresses, which serves on
// a thread of its own, and the handler's binding.
struct SignInServer;
using ServerHandle = std::shared_ptr<SignInServer>;

// Binds 127.0.0.1:port and [::1]:port on a worker thread, waiting up to 5.0 s for it while the
// loop goes on. None when the server did not start; the future has then failed.
platform::runtime::Async<ServerHandle> start_local_server_thread(int port,
                                                                 boost::asio::io_context& loop,
                                                                 SignInFuture future);

// Schedules the shutdown of httpd on a worker thread and returns at once.
platform::runtime::Async<void> stop_local_server_background(ServerHandle httpd);

// The one-time address of a started server's page: "http://localhost:<port>/<key>".
std::string login_url(const ServerHandle& httpd);

// Closes the sign-in attempt in progress, if any: its server refuses every request from now on
// and is stopped in the background, and its flow returns none without opening a browser. True
// when one was open. Ctrl+R, /logout and quitting call it; a new attempt closes the one before.
// Loop thread only.
bool close_sign_in();

// The record the page posted, or none (configuration, start-up, time-out, cancellation or an
// invalid record; each logged).
platform::runtime::Async<std::optional<AuthData>> authenticate_via_browser(int port,
                                                                           Seconds timeout);
platform::runtime::Async<std::optional<AuthData>> authenticate_via_browser(int port);
platform::runtime::Async<std::optional<AuthData>> authenticate_via_browser();

struct SignInOptions {
  std::optional<int> port;         // LOCAL_PORT when unset
  std::optional<Seconds> timeout;  // LOGIN_TIMEOUT_SECONDS when unset
  // Called on the loop once the server listens, with the one-time address the browser gets.
  std::function<void(const std::string& login_url)> on_address;
  // Set when close_sign_in() ended the attempt; the caller's own variable, which outlives the call.
  bool* closed = nullptr;
};
platform::runtime::Async<std::optional<AuthData>> authenticate_via_browser(SignInOptions options);

namespace detail {
// Stops the server, joins its thread and closes its sockets; never raises. Runs on a worker
// thread.
void shutdown_server_sync(ServerHandle httpd);
// The page with the configuration and the state filled in: the emulator's page when
// `auth_emulator_origin` ("http://host:port") is given, else the production page.
std::string build_page(const Json& config, std::string_view state,
                       std::string_view auth_emulator_origin = {});
// Tells the handler of httpd that the flow has finished with its future, so that a later
// callback is answered with the already-done warning.
void future_finished(const ServerHandle& httpd);
// How many shutdowns have been scheduled since the start (tests).
int scheduled_shutdowns();
// The server's timing; tests shorten it. Set before an attempt starts.
struct ServerSeams {
  double startup_wait = 5.0;                  // seconds the loop waits for the server to signal
  double read_timeout = 10.0;                 // seconds a client has to deliver its whole request
  std::string probe_target = "/favicon.ico";  // what the readiness probes fetch (204 when ready)
  std::function<void()> before_signal;        // run on the starting worker once the server listens
};
ServerSeams& server_seams();
}  // namespace detail

}  // namespace velkor::browser_sign_in
