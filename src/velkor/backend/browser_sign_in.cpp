#include "velkor/backend/browser_sign_in.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::browser_sign_in {

namespace rt = platform::runtime;
namespace net = platform::net;
namespace text = platform::text;
namespace logging = platform::runtime::logging;

#include "browser_sign_in_page.inc"

namespace {

constexpr std::size_t MAX_CALLBACK_BODY = 64 * 1024;
// The transport's own cap; bodies between the two reach the handler's size row.
constexpr std::size_t MAX_TRANSPORT_BODY = 1024 * 1024;
constexpr int PROBE_ATTEMPTS = 20;
constexpr double PROBE_PAUSE = 0.1;
// A page, its favicon and a callback are all a browser needs; the rest waits or is turned away.
constexpr std::size_t MAX_CONNECTIONS = 64;

// What the page of a sign-in that is over shows (the callback's answer carries it): a user who
// signs in on a page left open must not read that a sign-in happened.
constexpr std::string_view WITHDRAWN_MESSAGE =
    "No sign-in happened: this sign-in was withdrawn in velkor. Run /login there for a new "
    "address.";
constexpr std::string_view FINISHED_MESSAGE =
    "This sign-in has already finished; nothing more was signed in. Run /login in velkor to sign "
    "in again.";
constexpr std::string_view STALE_MESSAGE =
    "No sign-in happened: this page does not belong to the sign-in velkor is waiting for (it was "
    "withdrawn or has finished). Use the newest address velkor showed.";

// The facility's standard error reply: the status with its reason and the message escaped.
net::ServerReply error_reply(int status, std::string_view message) {
  std::string reason = net::reason_phrase(status);
  AuthHandler::log_error("code " + std::to_string(status) + ", message " + std::string(message));
  net::ServerReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html;charset=utf-8"}};
  r.body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + text::html_escape(message) +
      ".</p>\n</body>\n</html>\n";
  return r;
}

net::ServerReply json_reply(int status, std::string body) {
  net::ServerReply r;
  r.status = status;
  r.headers = {{"Content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

net::ServerReply json_error(int status, std::string_view message) {
  return json_reply(status,
                    "{\"status\": \"error\", \"message\": " + text::dumps(Json(message)) + "}");
}

// Runs on the loop: completes the future unless it is already done.
void post_completion(const std::shared_ptr<AuthHandler::Binding>& b, std::optional<Json> value,
                     std::exception_ptr error) {
  rt::post_to_loop([b, value = std::move(value), error]() mutable {
    if (value)
      b->future.set_result(std::move(*value));
    else
      b->future.set_exception(error);
    b->done = true;
  });
}

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

// The key opens the page: a target goes to the log (and to error pages) without it.
std::string loggable(const std::string& target, const std::string& key) {
  return key.empty() ? target : text::replace(target, key, "<key>");
}

bool same_secret(std::string_view sent, const std::string& secret) {
  return sent.size() == secret.size() &&
         sodium_memcmp(sent.data(), secret.data(), secret.size()) == 0;
}

bool host_allowed(const net::ServerRequest& req, std::uint16_t port) {
  auto host = req.header("Host");
  if (!host) return false;
  auto p = ":" + std::to_string(port);
  return net::iequals(*host, "localhost" + p) || net::iequals(*host, "127.0.0.1" + p) ||
         net::iequals(*host, "[::1]" + p);
}

bool json_content_type(const net::ServerRequest& req) {
  auto ct = req.header("Content-Type");
  return ct && net::iequals(text::strip(ct->substr(0, ct->find(';')), " \t"), "application/json");
}

bool state_matches(const net::ServerRequest& req, const std::string& state) {
  auto sent = req.header("X-Sign-In-State");
  return sent && same_secret(*sent, state);
}

// A refused request: a callback gets `message` as JSON, anything else the standard error page.
net::ServerReply refuse(const net::ServerRequest& req, std::string_view reason, int status = 403,
                        std::string_view message = "Forbidden") {
  logging::warning("Refused sign-in request: {}", reason);
  if (req.method == "POST" && req.target == "/callback") return json_error(status, message);
  // The standard page ends the message with its own full stop.
  if (message.ends_with('.')) message.remove_suffix(1);
  return error_reply(status, message);
}

std::vector<std::string> key_names(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool valid_id(const Json& v) {
  return v.is_string() && text::is_safe_id(v.get_ref<const std::string&>());
}

bool valid_token(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool text_or_null(const Json& v) {
  return v.is_string() || v.is_null();
}

std::optional<std::string> opt_text(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj.at(key).is_null()) return std::nullopt;
  return obj.at(key).get<std::string>();
}

}  // namespace

// ---- handler ----

AuthHandler create_auth_handler(boost::asio::io_context& loop, SignInFuture future) {
  auto b = std::make_shared<AuthHandler::Binding>();
  b->loop = &loop;
  b->future = std::move(future);
  b->done = b->future.done();
  b->key = random_hex(16);
  b->state = random_hex(32);
  return AuthHandler(std::move(b));
}

void AuthHandler::log_message(std::string_view note) {
  logging::debug("HTTP Server: {}", note);
}
void AuthHandler::log_error(std::string_view note) {
  logging::error("HTTP Server Error: {}", note);
}

net::ServerReply AuthHandler::operator()(const net::ServerRequest& req) const {
  net::ServerReply r;
  if (!host_allowed(req, binding_->port)) {
    r = refuse(req, "unexpected Host");
  } else if (binding_->closed) {
    r = refuse(req, "the sign-in is closed", 410, WITHDRAWN_MESSAGE);
  } else if (req.method == "GET") {
    r = do_GET(req);
  } else if (req.method == "POST") {
    r = do_POST(req);
  } else {
    r = error_reply(501, "Unsupported method (" + text::repr(req.method) + ")");
  }
  log_message("\"" + req.method + " " + loggable(req.target, binding_->key) + " " + req.version +
              "\" " + std::to_string(r.status) + " -");
  return r;
}

std::string detail::build_page(const Json& config, std::string_view state,
                               std::string_view auth_emulator_origin) {
  std::string page(auth_emulator_origin.empty() ? HTML_TEMPLATE : EMULATOR_HTML_TEMPLATE);
  auto replace_all = [&page](std::string_view from, const std::string& to) {
    for (auto pos = page.find(from); pos != std::string::npos;
         pos = page.find(from, pos + to.size()))
      page.replace(pos, from.size(), to);
  };
  replace_all("{firebase_config_placeholder}",
              text::dumps(config.empty() ? Json::object() : config));
  replace_all("{sign_in_state_placeholder}", std::string(state));
  if (!auth_emulator_origin.empty())
    replace_all("{auth_emulator_placeholder}", text::dumps(Json(auth_emulator_origin)));
  return page;
}

net::ServerReply AuthHandler::do_GET(const net::ServerRequest& req) const {
  // Only the one-time address gets the page, and only once: whoever else learns the port (any
  // local process) gets neither the page nor its state.
  if (req.target.size() == binding_->key.size() + 1 && req.target[0] == '/' &&
      same_secret(std::string_view(req.target).substr(1), binding_->key)) {
    if (binding_->served.exchange(true)) {
      logging::warning("Refused sign-in request: the page was already served");
      return error_reply(403, "Forbidden: this sign-in page was already opened; run /login again");
    }
    std::string page;
    try {
      const std::string& emulator = firebase_config::AUTH_EMULATOR_HOST();
      page = detail::build_page(firebase_config::FIREBASE_CONFIG(), binding_->state,
                                emulator.empty() ? std::string() : "http://" + emulator);
    } catch (const std::exception& e) {
      logging::exception("Error encoding HTML or replacing config: {}", e.what());
      auto reply = error_reply(500, "Server Error: Failed to generate login page.");
      if (!binding_->done) {
        post_completion(binding_, std::nullopt,
                        std::make_exception_ptr(rt::RuntimeError(
                            std::string("Failed to generate login page: ") + e.what())));
      }
      return reply;
    }
    net::ServerReply r;
    r.headers = {{"Content-type", "text/html; charset=utf-8"}};
    r.body = std::move(page);
    r.on_sent = [](bool complete) {
      if (!complete)
        logging::error("Error encoding HTML or replacing config: {}",
                       "the browser closed the connection");
    };
    return r;
  }
  if (req.target == "/favicon.ico") {
    net::ServerReply r;
    r.status = 204;
    return r;
  }
  return error_reply(404, "File not found: " + loggable(req.target, binding_->key));
}

net::ServerReply AuthHandler::do_POST(const net::ServerRequest& req) const {
  if (req.target != "/callback") return error_reply(404, "File not found: " + req.target);
  if (!json_content_type(req)) return refuse(req, "not a JSON body");
  if (!binding_->served) return refuse(req, "no page was served yet", 403, STALE_MESSAGE);
  if (!state_matches(req, binding_->state))
    return refuse(req, "missing or wrong state", 403, STALE_MESSAGE);
  Json data;
  try {
    if (!req.header("Content-Length")) throw rt::ValueError("Missing Content-Length header");
    if (req.body.size() > MAX_CALLBACK_BODY) throw rt::ValueError("Request body too large");
    if (!text::is_valid_utf8(req.body)) throw rt::ValueError("Request body is not valid UTF-8");
    try {
      data = text::loads(req.body);
    } catch (const text::JsonDecodeError& e) {
      logging::exception("Error decoding JSON from POST data: {}", e.what());
      if (!binding_->done) {
        post_completion(binding_, std::nullopt,
                        std::make_exception_ptr(
                            rt::ValueError(std::string("Invalid JSON received: ") + e.what())));
      }
      return json_error(400, "Invalid JSON format");
    }
    if (!data.is_object()) throw rt::ValueError("Expected a JSON object");
    logging::debug("Received auth data from browser: {}", text::repr(key_names(data)));
    if (!data.contains("user_id") || !data.contains("email") || !data.contains("id_token")) {
      logging::warning(
          "Warning: Received incomplete auth data structure from browser. Missing one of "
          "'user_id', 'email', 'id_token'.");
    }
    Json record = Json::object();
    for (const char* key : {"user_id", "email", "id_token", "refresh_token"})
      if (data.contains(key)) record[key] = data.at(key);
    if (binding_->done) {
      logging::warning("Future was already done when POST callback received.");
      return json_error(409, FINISHED_MESSAGE);
    }
    post_completion(binding_, std::move(record), nullptr);
    return json_reply(200, "{\"status\": \"success\"}");
  } catch (const std::exception& e) {
    logging::exception("Error processing POST data: {}", e.what());
    if (!binding_->done) post_completion(binding_, std::nullopt, std::current_exception());
    return json_error(500, e.what());
  }
}

// ---- server ----

// The HttpServer of one attempt serves on a thread of its own; it is started and stopped from
// worker threads, so the loop never waits for a bind or a join.
struct SignInServer {
  SignInServer(int port_number, std::shared_ptr<AuthHandler::Binding> handler_binding,
               net::ServerOptions options, net::PlainHandler handler, net::RefusalHook refusal)
      : port(port_number),
        binding(std::move(handler_binding)),
        httpd(std::move(options), std::move(handler), std::move(refusal)) {}
  int port;
  std::shared_ptr<AuthHandler::Binding> binding;
  net::HttpServer httpd;
  // Done once the shutdown has closed the sockets (loop thread only).
  rt::Future<void> stopped;
  bool shutdown_scheduled = false;  // loop thread only
};

namespace {

std::atomic<int> shutdowns{0};

std::optional<net::ServerReply> refusal_reply(net::Refusal kind, const std::string& method,
                                              const std::string& target) {
  logging::warning("Refused sign-in request: {}", kind == net::Refusal::TIMEOUT
                                                      ? "request not delivered in time"
                                                      : "malformed request");
  return net::default_refusal(kind, method, target);
}

ServerHandle make_server(int port, const AuthHandler& handler) {
  net::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(port);
  options.also_ipv6_loopback = true;
  options.max_connections = MAX_CONNECTIONS;
  options.limits.max_body = MAX_TRANSPORT_BODY;
  options.limits.read_timeout = detail::server_seams().read_timeout;
  handler.set_port(options.port);
  return std::make_shared<SignInServer>(
      port, handler.binding(), std::move(options),
      net::PlainHandler([handler](const net::ServerRequest& r) { return handler(r); }),
      refusal_reply);
}

// On a worker thread: binds both loopback addresses and starts serving.
void start_server(const ServerHandle& s) {
  logging::debug("Local auth server thread attempting to bind to http://127.0.0.1:{}", s->port);
  s->httpd.start();
  if (const auto hook = detail::server_seams().before_signal) hook();
}

// On a worker thread: ends the serving thread and joins it.
void stop_server(SignInServer& s) {
  s.httpd.stop();
  logging::debug("Local auth server thread finished serve_forever.");
  logging::debug("Server runner thread for port {} exiting.", s.port);
}

// A start the flow stopped waiting for: once it has ended, a server that did start is stopped.
rt::Async<void> stop_late_server(rt::Task<void> starting, ServerHandle s) {
  try {
    co_await starting.join();
  } catch (const std::exception&) {
    co_return;  // it never listened
  }
  logging::warning("Stopping the sign-in server on port {} that started too late.", s->port);
  co_await rt::to_thread([s] { stop_server(*s); });
}

// The start-up failure as the log and the future report it.
void report_start_failure(int port, SignInFuture& future, const std::exception_ptr& error) {
  logging::log_exception(logging::Level::ERROR, error, "Error in server thread for port {}: {}",
                         port, rt::error_text(error));
  logging::debug("Server runner thread for port {} exiting.", port);
  bool in_use = false;
  try {
    std::rethrow_exception(error);
  } catch (const rt::FileError& e) {
    in_use = e.errnum() == EADDRINUSE;
  } catch (...) {
  }
  if (in_use)
    logging::error("\nERROR: Port {} is already in use.", port);
  else
    logging::error("\nERROR: Could not start local server on port {}: {}", port,
                   rt::error_text(error));
  if (!future.done()) future.set_exception(error);
}

}  // namespace

int detail::scheduled_shutdowns() {
  return shutdowns.load();
}

detail::ServerSeams& detail::server_seams() {
  static ServerSeams seams;
  return seams;
}

void detail::future_finished(const ServerHandle& httpd) {
  if (httpd) httpd->binding->done = true;
}

rt::Async<ServerHandle> start_local_server_thread(int port, boost::asio::io_context& loop,
                                                  SignInFuture future) {
  ServerHandle server;
  std::optional<rt::Task<void>> starting;
  std::exception_ptr error;
  bool gave_up = false;  // timed out or cancelled while the start went on
  bool cancelled = false;
  try {
    server = make_server(port, create_auth_handler(loop, future));
    starting = rt::spawn(rt::to_thread([server] { start_server(server); }), "sign-in server start");
    co_await rt::wait_for(starting->join(), detail::server_seams().startup_wait);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (starting && !starting->done()) {
    gave_up = true;
    error = nullptr;
    utils::background_task(stop_late_server(*starting, server), "late sign-in server stop");
  }
  if (cancelled) {
    co_await rt::reset_and_throw_cancelled();
  }
  if (gave_up) {
    logging::error("ERROR: Local server thread failed to signal startup on port {} within timeout.",
                   port);
    if (!future.done())
      future.set_exception(std::make_exception_ptr(
          rt::TimeoutError("Server thread startup timeout on port " + std::to_string(port))));
    co_return nullptr;
  }
  if (error) {
    report_start_failure(port, future, error);
    co_return nullptr;
  }
  logging::debug("Local auth server thread started successfully on http://localhost:{}", port);
  co_return server;
}

void detail::shutdown_server_sync(ServerHandle httpd) {
  if (!httpd) {
    logging::debug("No HTTP server instance to shut down.");
    return;
  }
  try {
    logging::debug("Initiating background shutdown of local auth server...");
    stop_server(*httpd);
    logging::debug("Local auth server shutdown() and server_close() called.");
  } catch (const std::exception& e) {
    logging::exception("Error during background server shutdown: {}", e.what());
  }
}

rt::Async<void> stop_local_server_background(ServerHandle httpd) {
  if (httpd) {
    ++shutdowns;
    httpd->shutdown_scheduled = true;
    // A task of its own: the caller does not wait for it, but the loop does before it ends.
    (void)rt::spawn(
        [](ServerHandle s) -> rt::Async<void> {
          co_await rt::to_thread([s] { detail::shutdown_server_sync(s); });
          s->stopped.set_result();
        }(httpd),
        "sign-in server shutdown");
    logging::debug("Scheduled server shutdown in background executor.");
  } else {
    logging::debug("No server to schedule shutdown for.");
  }
  co_return;
}

std::string login_url(const ServerHandle& httpd) {
  return "http://localhost:" + std::to_string(httpd->port) + "/" + httpd->binding->key;
}

// ---- flow ----

Seconds::Seconds(int s) : value(s), text(std::to_string(s)) {}
Seconds::Seconds(double s) : value(s), text(text::float_repr(s)) {}

namespace {

// The attempt in progress, which close_sign_in() and the next attempt end. Loop thread only.
struct Attempt {
  SignInFuture future;
  ServerHandle server;  // once started
  bool closed = false;
  bool releasing = false;
  std::optional<std::filesystem::path> redirect_page;  // once written
  // Done once the attempt holds its port no more: its server stopped, or it never had one.
  rt::Future<void> released;
};

std::shared_ptr<Attempt>& current_attempt() {
  static std::shared_ptr<Attempt> attempt;
  return attempt;
}

// Its server's shutdown, scheduled once, however many ways lead to it.
void release(Attempt& a) {
  if (std::exchange(a.releasing, true)) return;
  if (!a.server) {
    a.released.set_result();
    return;
  }
  // Tasks of their own rather than background tasks: quitting cancels those, and the server
  // must still go.
  if (!a.server->shutdown_scheduled) {
    logging::debug("Initiating background server shutdown.");
    (void)rt::spawn(stop_local_server_background(a.server), "sign-in server shutdown");
  }
  // The released future follows the server's own.
  (void)rt::spawn(
      [](ServerHandle s, rt::Future<void> released) -> rt::Async<void> {
        co_await s->stopped.wait();
        released.set_result();
      }(a.server, a.released),
      "sign-in release");
}

// Removes the attempt's redirect page on a worker thread; the loop waits for that before it ends.
void remove_redirect_page(Attempt& a) {
  if (!a.redirect_page) return;
  auto page = std::move(*a.redirect_page);
  a.redirect_page.reset();
  (void)rt::spawn(rt::to_thread([page] {
                    if (::unlink(page.c_str()) != 0 && errno != ENOENT)
                      logging::warning("Could not remove the sign-in redirect page {}: {}",
                                       page.string(), rt::errno_text(errno));
                  }),
                  "sign-in page removal");
}

void close_attempt(Attempt& a) {
  if (a.closed) return;
  a.closed = true;
  logging::info("Closing the sign-in in progress.");
  remove_redirect_page(a);
  if (a.server) {
    a.server->binding->closed = true;
    a.server->binding->done = true;
  }
  a.future.cancel();
  if (a.server) release(a);
}

// Ends the attempt before this one and waits, within reason, until its port is free again.
rt::Async<void> close_earlier_attempt() {
  auto earlier = current_attempt();
  if (!earlier) co_return;
  close_attempt(*earlier);
  try {
    co_await rt::wait_for(earlier->released.wait(), 10.0);
  } catch (const rt::TimeoutError&) {
    logging::warning("The earlier sign-in server did not stop within 10 seconds.");
  }
}

rt::Async<void> probe(const std::string& login_url) {
  try {
    for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
      bool ready = false;
      try {
        net::Request req;
        req.url = login_url;
        req.raise_for_status = false;
        auto reply = co_await net::request(std::move(req));
        ready = reply.status >= 200 && reply.status < 300;
      } catch (const std::exception&) {
      }
      if (ready) co_return;
      co_await rt::sleep(PROBE_PAUSE);
    }
    logging::warning(
        "Login server did not respond within 2 seconds; proceeding to open the browser anyway.");
  } catch (const std::exception& e) {
    logging::debug("Server readiness probe failed: {}. Proceeding to open the browser anyway.",
                   e.what());
  }
}

// The page that leads the browser on to `login_url`, written into the user's private folder
// (0700) as a file of mode 0600: a browser's command line, which any local user can read, then
// names this file and never the one-time address.
std::filesystem::path write_redirect_page(const std::string& login_url) {
  const auto folder = platform::misc::private_folder();
  const std::string name = "sign-in-" + random_hex(8) + ".html";
  const std::string address = text::html_escape(login_url);
  const std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      address +
      "\">\n<title>Sign in</title>\n</head>\n<body>\n<p>Opening the sign-in page: <a href=\"" +
      address + "\">" + address + "</a></p>\n</body>\n</html>\n";
  // Published whole and never over anything: the browser cannot meet half a page.
  const auto dir =
      platform::misc::NoLinkFolder::open(folder.parent_path(), folder.filename().string(), false);
  if (!dir) throw rt::FileError(ENOENT, folder.string());
  if (!dir->create_new(name, html, 0600)) throw rt::FileError(EEXIST, (folder / name).string());
  return folder / name;
}

// Opens the browser on a redirect page to `login_url`, kept in `a` for its removal. `shown` is the
// address as the log may name it.
rt::Async<void> open_browser(Attempt& a, const std::string& login_url, const std::string& shown) {
  logging::info("Attempting to open browser to {} for authentication...", shown);
  try {
    // Waited for even when cancelled, so that a page written is always known, and removed.
    auto written = std::make_shared<std::optional<std::filesystem::path>>();
    bool cancelled = false;
    try {
      co_await rt::to_thread_waiting(
          [login_url, written] { *written = write_redirect_page(login_url); });
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
    a.redirect_page = *written;
    if (cancelled) co_await rt::reset_and_throw_cancelled();
    const std::filesystem::path page = **written;
    if (a.closed) {
      // Closed while it was written: nobody will open it.
      remove_redirect_page(a);
      co_return;
    }
    bool opened =
        co_await rt::to_thread([page] { return platform::misc::open_browser_file(page); });
    if (opened)
      logging::debug("Browser open call completed.");
    else
      logging::warning(
          "Warning: Could not automatically open browser. Please manually navigate to: {}", shown);
  } catch (const std::exception& e) {
    logging::exception("Warning: Error calling open_browser ({}). Please manually navigate to: {}",
                       e.what(), shown);
  }
}

std::optional<AuthData> accept_record(const Json& value) {
  logging::info("Authentication successful!");
  bool ok = value.is_object() && value.contains("user_id") && value.contains("email") &&
            value.contains("id_token") && valid_id(value.at("user_id")) &&
            valid_token(value.at("id_token")) && text_or_null(value.at("email")) &&
            (!value.contains("refresh_token") || text_or_null(value.at("refresh_token")));
  if (!ok) {
    std::vector<std::string> keys;
    if (value.is_object()) keys = key_names(value);
    logging::error("Authentication callback received invalid data: {}", text::repr(keys));
    return std::nullopt;
  }
  AuthData data;
  data.user_id = value.at("user_id").get<std::string>();
  data.email = opt_text(value, "email");
  data.id_token = value.at("id_token").get<std::string>();
  data.refresh_token = opt_text(value, "refresh_token");
  return data;
}

// One sign-in on the attempt `a`: serve the callback, show the address, open the browser and
// wait for the login record; the caller releases whatever server it ends up holding.
rt::Async<std::optional<AuthData>> attempt(int port, const Seconds& timeout, Attempt& a,
                                           const SignInOptions& options) {
  SignInFuture future = a.future;
  auto server = co_await start_local_server_thread(port, rt::loop(), future);
  a.server = server;
  if (!server) {
    if (a.closed) co_return std::nullopt;
    std::exception_ptr failure;
    try {
      (void)co_await rt::wait_for(future.wait(), 0.1);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure)
      logging::error("Caught exception from future after server start failure: {}",
                     rt::error_text(failure));
    co_return std::nullopt;
  }
  if (a.closed) {
    // Closed while it started: it never serves.
    server->binding->closed = true;
    co_return std::nullopt;
  }
  // The address is known, and worth showing, only now that the port is bound.
  const std::string url = login_url(server);
  if (options.on_address) options.on_address(url);
  co_await probe("http://localhost:" + std::to_string(port) + detail::server_seams().probe_target);
  if (a.closed) co_return std::nullopt;
  co_await open_browser(a, url, "http://localhost:" + std::to_string(port) + "/<key>");

  logging::info("Waiting for user login in browser (Timeout: {} seconds)...", timeout.text);
  std::optional<Json> value;
  std::exception_ptr failure;
  bool timed_out = false;
  bool cancelled = false;
  try {
    value = co_await rt::wait_for(future.wait(), timeout.value);
  } catch (const rt::TimeoutError&) {
    timed_out = true;
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (cancelled) {
    // Let the caller await again after the cancellation ends here.
    try {
      co_await rt::reset_and_throw_cancelled();
    } catch (const rt::Cancelled&) {
    }
  }
  future.cancel();
  detail::future_finished(server);
  if (a.closed) co_return std::nullopt;
  if (timed_out) {
    logging::warning("Authentication timed out. No login detected within the time limit.");
    co_return std::nullopt;
  }
  if (cancelled) {
    logging::warning("Authentication task was cancelled.");
    co_return std::nullopt;
  }
  if (failure) {
    logging::log_exception(logging::Level::ERROR, failure,
                           "An error occurred during authentication waiting: {}",
                           rt::error_text(failure));
    co_return std::nullopt;
  }
  co_return accept_record(*value);
}

}  // namespace

bool close_sign_in() {
  auto a = current_attempt();
  if (!a || a->closed) return false;
  close_attempt(*a);
  return true;
}

rt::Async<std::optional<AuthData>> authenticate_via_browser(SignInOptions options) {
  const int port = options.port.value_or(env::LOCAL_PORT());
  const Seconds timeout = options.timeout.value_or(Seconds(env::LOGIN_TIMEOUT_SECONDS));
  std::string api_key;
  const auto& config = firebase_config::FIREBASE_CONFIG();
  if (config.is_object() && config.contains("apiKey") && config.at("apiKey").is_string())
    api_key = config.at("apiKey").get<std::string>();
  if (api_key.empty() || api_key.find("YOUR_API_KEY") != std::string::npos ||
      api_key.find("TEST_KEY_REPLACE_ME") != std::string::npos) {
    logging::error("\n--- Firebase Configuration Error ---");
    logging::error("ERROR: Firebase configuration is not set correctly.");
    logging::error(
        "Ensure firebase_config exists and has valid values, or that FIREBASE_CONFIG is properly "
        "loaded.");
    logging::error("------------------------------------\n");
    co_return std::nullopt;
  }
  // One attempt at a time: the one before gives up its port first.
  co_await close_earlier_attempt();
  auto a = std::make_shared<Attempt>();
  current_attempt() = a;
  std::optional<AuthData> result;
  std::exception_ptr escaped;
  bool cancelled = false;
  try {
    result = co_await attempt(port, timeout, *a, options);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (...) {
    escaped = std::current_exception();
  }
  if (current_attempt() == a) current_attempt().reset();
  remove_redirect_page(*a);
  release(*a);
  if (a->closed && options.closed) *options.closed = true;
  if (cancelled) co_await rt::reset_and_throw_cancelled();
  if (escaped) std::rethrow_exception(escaped);
  co_return result;
}

rt::Async<std::optional<AuthData>> authenticate_via_browser(int port, Seconds timeout) {
  SignInOptions options;
  options.port = port;
  options.timeout = std::move(timeout);
  return authenticate_via_browser(std::move(options));
}

rt::Async<std::optional<AuthData>> authenticate_via_browser(int port) {
  return authenticate_via_browser(port, Seconds(env::LOGIN_TIMEOUT_SECONDS));
}

rt::Async<std::optional<AuthData>> authenticate_via_browser() {
  return authenticate_via_browser(SignInOptions{});
}

}  // namespace velkor::browser_sign_in
