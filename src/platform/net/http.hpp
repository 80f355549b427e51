#pragma once
// HTTP for every module: one request per call over its own connection (http only to loopback,
// https with the chain and host name checked), URLs, form encoding, and a small threaded server
// for the sign-in page and the backend emulator. No Beast or Asio SSL type shows here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::platform::net {

using Json = nlohmann::ordered_json;
// Header lists keep their order and the names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Applied to each network wait of a request separately (resolve, connect, handshake, write, each
// read) when the request sets none.
inline constexpr double DEFAULT_TIMEOUT = 5.0;
inline constexpr std::size_t DEFAULT_MAX_BODY = 64u * 1024 * 1024;
inline constexpr std::size_t DEFAULT_MAX_HEAD = 64u * 1024;
inline constexpr int MAX_REDIRECTS = 5;

// "velkor/<version>", the User-Agent of every request.
const std::string& user_agent();

// ---- URLs ----
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case; an IPv6 literal without brackets
  std::uint16_t port = 0;
  bool explicit_port = false;
  std::string path;   // as given; "/" when empty
  std::string query;  // after "?", as given
  bool has_query = false;
  bool ip_literal = false;

  // Path and query, byte for byte as given: what goes on the request line.
  std::string target() const;
  // "host" or "[v6]", with ":port" when the port is not the scheme's default.
  std::string host_header() const;
  // "host:port" (brackets for IPv6): the peer as error texts name it.
  std::string endpoint() const;
  // The URL without query, fragment or user information: safe for error texts.
  std::string redacted() const;
};
// ValueError for a URL that does not parse or a scheme other than http and https; the message
// never quotes the URL.
Url parse_url(std::string_view url);
// The absolute URL a Location header points to, relative to base.
Url resolve_location(const Url& base, std::string_view location);
// An IP literal in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool is_loopback_address(std::string_view literal);
// "localhost" or a loopback literal: the only hosts plain http may go to.
bool is_loopback_host(std::string_view host);
// An address that may be handed to a browser or shown as a link: no blank or control character
// anywhere (the fragment included), accepted by parse_url, and https with a host or http to a
// loopback host.
bool is_browser_safe_url(std::string_view url);

// ---- form encoding (Python's urlencode / quote_plus / parse_qsl) ----
std::string quote_plus(std::string_view s);
std::string urlencode(const Pairs& pairs);
std::string unquote_plus(std::string_view s);
// Decoded pairs in order, repeats and blank values kept.
Pairs parse_query(std::string_view query);

// ---- bodies, headers, replies ----
struct Body {
  enum class Kind { NONE, JSON, FORM, RAW };
  Kind kind = Kind::NONE;
  Json json;
  Pairs form;
  std::string bytes;
  std::optional<std::string> content_type;

  static Body of_json(Json value);
  static Body of_form(Pairs pairs);
  // The bytes as they are; no Content-Type unless given.
  static Body of_raw(std::string bytes, std::optional<std::string> content_type = std::nullopt);
};

// ValueError for a name that is not an HTTP token or a value with CR, LF, NUL or another control
// character other than tab.
void check_header(std::string_view name, std::string_view value);
// ValueError for a request target with a space, a control character or a byte above 0x7E.
void check_target(std::string_view target);
// The standard reason phrase; "" for an unknown code.
std::string reason_phrase(int status);
// "<class> '<code> <reason>' for url '<url>'" (the URL already redacted).
std::string status_error_message(int status, std::string_view reason, std::string_view url);
// The body as UTF-8 by the charset of the Content-Type value.
std::string decode_text(std::string_view body, std::string_view content_type);
// ASCII case-insensitive equality, as HTTP compares header names and tokens.
bool iequals(std::string_view a, std::string_view b);
// The value of the first header of that name (compared without case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // redacted

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::string text() const;
  // The text layer's JSON decoding; its error never quotes the body.
  Json json() const;
};

// Resolves a host to IP literals; tests inject one to prove no lookup happens.
using Resolver =
    std::function<runtime::Async<std::vector<std::string>>(std::string host, std::uint16_t port)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;
  double timeout = DEFAULT_TIMEOUT;  // seconds, per network wait
  bool raise_for_status = true;      // HttpStatusError outside 200-299
  bool follow_redirects = false;     // at most MAX_REDIRECTS, never https to http
  std::string ca_file;               // replaces the system trust store (tests)
  std::size_t max_body = DEFAULT_MAX_BODY;
  std::size_t max_head = DEFAULT_MAX_HEAD;
  Resolver resolver;  // empty: the system resolver
};

// One request on a connection of its own, closed on every path. Errors: ValueError (bad
// request), RequestError (transport), HttpStatusError (status, when asked), Cancelled.
runtime::Async<Response> request(Request req);

namespace detail {
// The request head and body exactly as they go on the wire.
std::string serialize_request(const Request& req, const Url& url);
}  // namespace detail

// ---- server ----
struct ServerRequest {
  std::string method;
  std::string target;   // exactly as received
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in order, names as sent
  std::string body;
  std::string peer;  // the client's address
  std::uint16_t peer_port = 0;
  std::uint64_t connection = 0;  // one number per accepted connection

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct ServerReply {
  enum class Mode {
    NORMAL,
    DROP,      // close without a reply
    STALL,     // hold the connection until the peer closes, release_stalled() or stop()
    TRUNCATE,  // announce the full length, send half the body, close
  };
  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;     // written byte for byte
  std::string body;
  Mode mode = Mode::NORMAL;
  double delay = 0;             // seconds before the reply
  std::size_t chunk_bytes = 0;  // pacing: the body in pieces of this size ...
  double chunk_interval = 0;    // ... with this pause between them
  // Called on the server thread once the reply is written (true) or the peer went first (false).
  std::function<void(bool complete)> on_sent;
};

enum class Refusal {
  MALFORMED,
  BAD_LENGTH,
  LINE_TOO_LONG,
  HEAD_TOO_LARGE,
  BODY_TOO_LARGE,
  TIMEOUT
};

struct ServerLimits {
  std::size_t max_line = 8 * 1024;
  std::size_t max_head = 64 * 1024;
  std::size_t max_body = 1024 * 1024;
  double read_timeout = 10.0;  // for the head and body of a request together
};

struct ServerOptions {
  std::string host = "127.0.0.1";   // a loopback literal only
  std::uint16_t port = 0;           // 0: a free port
  bool also_ipv6_loopback = false;  // bind ::1 on the same port as well, when the host has it
  ServerLimits limits;
  // Open connections at most; one accepted beyond them is closed at once.
  std::size_t max_connections = 1024;
};

using Handler = std::function<runtime::Async<ServerReply>(ServerRequest)>;
using PlainHandler = std::function<ServerReply(const ServerRequest&)>;
// The reply to a request the layer cannot hand over; nullopt closes without one. method and
// target are empty when they were not read.
using RefusalHook = std::function<std::optional<ServerReply>(Refusal, const std::string& method,
                                                             const std::string& target)>;

// The default refusals: 400, 400, 414, 431, 413, and a close without reply for a time-out.
std::optional<ServerReply> default_refusal(Refusal kind, const std::string& method,
                                           const std::string& target);

// Serves each connection concurrently on a thread and io_context of its own. The handler runs on
// that thread and must reach loop state only through post_to_loop.
class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler, RefusalHook refusal = {});
  HttpServer(ServerOptions options, PlainHandler handler, RefusalHook refusal = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Returns once listening. ValueError for a host that is not loopback; FileError for a bind
  // failure ("[Errno 98] Address already in use").
  void start();
  // From any thread, any number of times, also from a handler; returns promptly.
  void stop();
  std::uint16_t port() const;
  // The addresses listened on ("127.0.0.1", "::1").
  std::vector<std::string> addresses() const;
  // Ends every connection held by a STALL reply.
  void release_stalled();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::platform::net
