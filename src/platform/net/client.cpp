// The HTTP client: one connection per request, a time-out on every network wait, cancellation
// that closes the socket at once. The request is written by hand (names byte for byte); Beast
// parses the reply.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/net/detail/head.hpp"
#include "platform/net/detail/socket_fd.hpp"
#include "platform/net/detail/tls.hpp"
#include "platform/net/http.hpp"
#include "platform/text/text.hpp"

#ifndef VELKOR_VERSION
// Sends an HTTP request and returns the complete reply, following redirects when asked. request
// checks the input and loops over the hops; for each one, one_request makes a fresh Conn,
// resolves, connects, does the TLS handshake for https, and lets exchange write the request and
// feed the reply to ReplyParser. The network waits started here go through guarded, which records
// a time-out or a cancellation in the Conn and closes its socket. Callers must therefore look at
// timed_out before the error code, which shows only that the operation was aborted.
#define VELKOR_VERSION "0"
#endif

namespace velkor::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Async;
using runtime::RequestError;
using runtime::ValueError;
using Kind = RequestError::Kind;

const std::string& user_agent() {
  static const std::string ua = std::string("velkor/") + VELKOR_VERSION;
  return ua;
}

namespace {

// %g drops needless zeros: 30.0 is shown as 30 and 2.5 as 2.5.
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// One connection and the guard of its waits.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : resolver(ex), plain(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket plain;
  // Declared before `tls`: members are destroyed in reverse order, so the stream goes before what
  // this holds.
  std::shared_ptr<ssl::context> ctx_holder;
  std::optional<ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;
  // The number of the current wait. A timer handler that carries another number belongs to a
  // finished wait and does nothing.
  unsigned generation = 0;
  // Stays set once a wait has run out, as the connection is closed by then and cannot be used
  // further.
  bool timed_out = false;
  bool cancelled = false;

  // Follows `tls` as soon as that exists, so the stream must be put in place before connect opens
  // a socket; otherwise the handshake would run over an unopened one.
  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
  // Closes at once: no TLS close_notify, nothing to wait for.
  void abort() {
    error_code ec;
    // Cancelled as well as the socket, because while a name is being resolved there may be no open
    // socket to close.
    resolver.cancel();
    socket().close(ec);
  }
};

// Errors come back as values in a tuple instead of exceptions, so a caller can first ask whether
// the time-out caused them.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Runs one network wait under the request's time-out; a cancellation of the awaiting task closes
// the connection (the op then fails) and comes out as Cancelled.
template <typename R, typename Start>
Async<R> guarded(std::shared_ptr<Conn> c, double timeout, Start start) {
  // A task cancelled between two waits stops here, before it starts another operation.
  co_await runtime::detail::check_cancelled();
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // The handlers hold the connection weakly, so a waiting timer or an assigned slot does not keep
  // it alive.
  std::weak_ptr<Conn> weak = c;
  if (slot.is_connected()) {
    slot.assign([weak](asio::cancellation_type) {
      if (auto conn = weak.lock()) {
        conn->cancelled = true;
        conn->abort();
      }
    });
  }
  unsigned gen = ++c->generation;
  // The cap keeps the conversion in range: a clock counting nanoseconds in 64 bits holds about
  // 9.2e9 seconds, and a larger time-out would overflow.
  c->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(timeout, 9.0e9))));
  c->timer.async_wait([weak, gen](error_code ec) {
    auto conn = weak.lock();
    // Cancelling a timer does not recall a handler already queued with success. If wait 4 ends and
    // the counter moves to 5, the late handler still carries 4 and returns here instead of closing
    // a connection in use.
    if (ec || !conn || conn->generation != gen) return;
    conn->timed_out = true;
    conn->abort();
  });
  // The op itself gets no slot: cancellation reaches it by the close above.
  R result = co_await start(asio::bind_cancellation_slot(asio::cancellation_slot(), kToken));
  // Moved on before the timer is cancelled, so that a handler already on its way finds itself out
  // of date.
  ++c->generation;
  c->timer.cancel();
  // Without this, a cancellation after the wait would still run the handler of a finished
  // operation.
  if (slot.is_connected()) slot.clear();
  // Cancellation takes precedence: it is thrown even if the operation succeeded or the time-out
  // passed as well.
  if (c->cancelled) co_await runtime::reset_and_throw_cancelled();
  co_return result;
}

// What the steps of one hop share, mostly for their messages. The time-out applies to each wait
// afresh, not to the whole request: with 10 s, connecting and the first read may take nearly 10 s
// each.
struct Target {
  Url url;
  double timeout;
  std::string where;  // host:port
};

[[noreturn]] void throw_timeout(const Target& t, const char* phase) {
  throw RequestError(Kind::TIMEOUT,
                     "timed out after " + seconds_text(t.timeout) + " s " + phase + " " + t.where);
}

Async<std::vector<tcp::endpoint>> resolve(std::shared_ptr<Conn> c, const Target& t,
                                          const Resolver& custom) {
  std::vector<tcp::endpoint> out;
  error_code ec;
  auto literal = asio::ip::make_address(t.url.host, ec);
  // A host that is already an IP address needs no lookup, and neither resolver is asked.
  if (!ec) {
    out.emplace_back(literal, t.url.port);
    co_return out;
  }
  std::vector<std::string> addresses;
  if (custom) {
    addresses = co_await custom(t.url.host, t.url.port);
  } else {
    auto host = t.url.host;
    auto service = std::to_string(t.url.port);
    auto [rec, results] = co_await guarded<std::tuple<error_code, tcp::resolver::results_type>>(
        c, t.timeout, [&](auto token) { return c->resolver.async_resolve(host, service, token); });
    if (c->timed_out) throw_timeout(t, "resolving");
    if (rec)
      throw RequestError(Kind::RESOLVE, "cannot resolve " + t.url.host + ": " + rec.message());
    // Turned into text so that the system's answers and those of a custom resolver pass through
    // the same parsing and checks below.
    for (const auto& r : results) addresses.push_back(r.endpoint().address().to_string());
  }
  for (const auto& a : addresses) {
    auto addr = asio::ip::make_address(a, ec);
    if (ec) throw RequestError(Kind::RESOLVE, "cannot resolve " + t.url.host + ": bad address");
    out.emplace_back(addr, t.url.port);
  }
  // connect relies on at least one endpoint; with none, it would report a failure without an error
  // to name.
  if (out.empty())
    throw RequestError(Kind::RESOLVE, "cannot resolve " + t.url.host + ": no address");
  // one_request has checked the host only as it is written, and a name can still lead elsewhere.
  // One address outside loopback among several is enough to refuse, since connect may try any of
  // them.
  if (t.url.scheme == "http") {
    for (const auto& e : out) {
      if (!e.address().is_loopback()) {
        throw RequestError(Kind::CONNECT, "plain http is allowed only to loopback addresses; " +
                                              t.url.host + " resolves to another address");
      }
    }
  }
  co_return out;
}

// Tries the addresses in order, each with the full time-out. A failed attempt moves on to the next
// address, but a time-out ends the whole attempt. If all fail, the last error is the one reported.
Async<void> connect(std::shared_ptr<Conn> c, const Target& t,
                    const std::vector<tcp::endpoint>& eps) {
  error_code last;
  for (const auto& ep : eps) {
    auto& sock = c->socket();
    error_code ec;
    // A socket left open by a failed attempt may be of the other IP family, so it is closed and
    // opened anew for this endpoint.
    if (sock.is_open()) sock.close(ec);
    detail::open_cloexec(sock, ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await guarded<std::tuple<error_code>>(
        c, t.timeout, [&](auto token) { return sock.async_connect(ep, token); });
    if (c->timed_out) throw_timeout(t, "connecting to");
    if (!cec) co_return;
    last = cec;
  }
  if (last == asio::error::connection_refused)
    throw RequestError(Kind::CONNECT, "connection refused by " + t.where);
  throw RequestError(Kind::CONNECT, "cannot connect to " + t.where + ": " + last.message());
}

// Feeds the bytes of a reply to Beast's parser, skipping interim replies; every fault of the
// reply is a RequestError that names the peer.
class ReplyParser {
 public:
  ReplyParser(const Request& req, const Target& t) : req_(req), t_(t) { fresh(); }

  // Takes what `buf` holds (and the end of the stream once `eof`); true when the final reply is
  // complete, false when more bytes are needed.
  bool feed(boost::beast::flat_buffer& buf, bool eof) {
    // One read may bring an interim reply and the start of the real one together, so the loop goes
    // on with what is left in the buffer.
    for (;;) {
      if (buf.size() == 0 && !eof) return false;
      error_code pec;
      if (buf.size() > 0) put(buf, pec);
      // Asking for more is no fault: the bytes not consumed stay in the buffer and are offered
      // again with the next read.
      if (pec == bhttp::error::need_more) pec = {};
      // A reply without a stated length ends when the connection does, so put_eof may complete it
      // here. The same close in the middle of a body of known length gives partial_message.
      if (!pec && eof && !parser_->is_done()) {
        if (!parser_->got_some()) closed_early();
        parser_->put_eof(pec);
      }
      if (pec == bhttp::error::body_limit || pec == bhttp::error::header_limit ||
          (!parser_->is_header_done() && buf.size() > req_.max_head))
        too_large();
      if (pec == bhttp::error::partial_message || (eof && !parser_->is_done())) closed_early();
      if (pec)
        throw RequestError(Kind::PROTOCOL,
                           "malformed reply from " + t_.where + ": " + pec.message());
      if (!parser_->is_done()) {
        if (eof) closed_early();
        return false;
      }
      const int status = static_cast<int>(parser_->get().result_int());
      // Interim replies (100 Continue, 103 Early Hints) precede the real one.
      if (status < 100 || status >= 200 || status == 101) return true;
      // Starts over for the next reply. If the stream has ended and nothing is left, the next turn
      // reports an early close, so an interim reply is not taken for the answer.
      fresh();
    }
  }

  // To be called once, after feed has returned true: the body is moved out. Repeated headers are
  // kept as separate entries in their order.
  Response take() {
    auto& msg = parser_->get();
    Response r;
    r.status = static_cast<int>(msg.result_int());
    r.reason = std::string(msg.reason());
    if (r.reason.empty()) r.reason = reason_phrase(r.status);
    for (const auto& f : msg)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    r.url = t_.url.redacted();
    return r;
  }

 private:
  void fresh() {
    parser_.emplace();
    head_taken_ = 0;
    // Beast takes this limit as 32 bits, so a larger max_head is clamped instead of being cut to
    // its low bits.
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(req_.max_head, UINT32_MAX)));
    parser_->body_limit(req_.max_body);
    // Lets one put go on from the head into the body; by default Beast stops after the head.
    parser_->eager(true);
    // A reply to HEAD may state a body length though no body follows; without this the parser
    // would wait for it.
    if (req_.method == "HEAD") parser_->skip(true);
  }

  void put(boost::beast::flat_buffer& buf, error_code& pec) {
    // Noted before parsing, since the call below may finish the head.
    const bool in_head = !parser_->is_header_done();
    if (in_head) {
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      if (detail::head_too_large(head_taken_, data, req_.max_head)) too_large();
    }
    auto used = parser_->put(buf.data(), pec);
    buf.consume(used);
    // The call that finishes the head may add body bytes too. That does not matter, as the count
    // is not looked at again until fresh resets it.
    if (in_head) head_taken_ += used;
  }

  [[noreturn]] void too_large() const {
    throw RequestError(Kind::TOO_LARGE, "reply from " + t_.where + " is larger than allowed");
  }
  [[noreturn]] void closed_early() const {
    throw RequestError(Kind::PROTOCOL,
                       "connection closed by " + t_.where + " before the reply was complete");
  }

  // Held by reference, so the request and the target must outlive the parser; in exchange they do.
  const Request& req_;
  const Target& t_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::size_t head_taken_ = 0;  // head bytes the parser has taken so far
};

template <typename Stream>
Async<Response> exchange(std::shared_ptr<Conn> c, Stream& stream, const Target& t,
                         const Request& req) {
  // Must live until the write has finished, because asio::buffer refers to the string without
  // copying it.
  std::string wire = detail::serialize_request(req, t.url);
  auto [wec, n] = co_await guarded<std::tuple<error_code, std::size_t>>(
      c, t.timeout,
      [&](auto token) { return asio::async_write(stream, asio::buffer(wire), token); });
  (void)n;
  if (c->timed_out) throw_timeout(t, "sending the request to");
  if (wec)
    throw RequestError(Kind::CONNECT,
                       "cannot send the request to " + t.where + ": " + wec.message());

  ReplyParser reply(req, t);
  boost::beast::flat_buffer buf;
  bool eof = false;
  while (!reply.feed(buf, eof)) {
    auto space = buf.prepare(64 * 1024);
    auto [rec, got] = co_await guarded<std::tuple<error_code, std::size_t>>(
        c, t.timeout, [&](auto token) { return stream.async_read_some(space, token); });
    if (c->timed_out) throw_timeout(t, "waiting for the reply from");
    // Committed before the error is looked at, so bytes that arrive together with the end of the
    // stream still reach the parser.
    buf.commit(got);
    // Either way of ending is passed on as the end of the stream, and feed then decides whether
    // the reply was complete.
    if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
      eof = true;
    } else if (rec == asio::error::connection_reset) {
      throw RequestError(Kind::CONNECT, "connection reset by " + t.where);
    } else if (rec) {
      throw RequestError(Kind::PROTOCOL,
                         "cannot read the reply from " + t.where + ": " + rec.message());
    }
  }
  co_return reply.take();
}

Async<Response> one_request(const Request& req, const Url& url) {
  Target t{url, req.timeout, url.endpoint()};
  if (url.scheme == "http" && !is_loopback_host(url.host)) {
    throw RequestError(Kind::CONNECT,
                       "plain http is allowed only to loopback addresses, not to " + t.where);
  }
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(ex);
  // Ends the connection on every way out, exceptions included. Moving the counter on first makes a
  // timer handler already queued harmless.
  struct Closer {
    std::shared_ptr<Conn> c;
    ~Closer() {
      ++c->generation;
      c->timer.cancel();
      c->abort();
    }
  } closer{c};
  auto eps = co_await resolve(c, t, req.resolver);
  if (url.scheme == "https") {
    auto& ctx = detail::tls_context(req.ca_file, c->ctx_holder);
    // Has to come before connect, which opens whichever socket Conn::socket() gives at that
    // moment.
    c->tls.emplace(ex, ctx);
    detail::prepare_tls(c->tls->native_handle(), url);
  }
  co_await connect(c, t, eps);
  if (c->tls) {
    auto& s = *c->tls;
    auto [hec] = co_await guarded<std::tuple<error_code>>(c, t.timeout, [&](auto token) {
      return s.async_handshake(ssl::stream_base::client, token);
    });
    if (c->timed_out) throw_timeout(t, "in the TLS handshake with");
    if (hec) {
      throw RequestError(Kind::TLS, "TLS handshake with " + t.where + " failed: " +
                                        detail::tls_failure_text(hec, s.native_handle()));
    }
    co_return co_await exchange(c, s, t, req);
  }
  co_return co_await exchange(c, c->plain, t, req);
}

// 300 and 304 are left out, so they are returned as ordinary replies even if they carry a
// Location.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

std::string serialize_request(const Request& req, const Url& url) {
  std::string body;
  std::optional<std::string> content_type;
  switch (req.body.kind) {
    case Body::Kind::NONE:
      break;
    case Body::Kind::JSON:
      body = text::dumps_compact(req.body.json);
      content_type = "application/json";
      break;
    case Body::Kind::FORM:
      body = urlencode(req.body.form);
      content_type = "application/x-www-form-urlencoded";
      break;
    case Body::Kind::RAW:
      body = req.body.bytes;
      break;
  }
  // A type given with the body wins over the default of its kind. RAW has no default, so without
  // one no Content-Type is added here.
  if (req.body.content_type) content_type = req.body.content_type;
  // A later header of the same name replaces the earlier one, in the earlier one's place.
  Headers headers;
  headers.emplace_back("Host", url.host_header());
  // Names compare without regard to case, and the new spelling is kept: a caller's `user-agent`
  // takes the place of the default User-Agent and is sent in lower case.
  auto set = [&headers](const std::string& name, const std::string& value) {
    for (auto& h : headers) {
      if (iequals(h.first, name)) {
        h = {name, value};
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  set("Accept", "*/*");
  set("User-Agent", user_agent());
  if (content_type) set("Content-Type", *content_type);
  // Applied after the defaults, so that the caller can replace them, but before Content-Length and
  // Connection, which stay under this function's control.
  for (const auto& [k, v] : req.headers) set(k, v);
  // A POST, PUT or PATCH without a body still says Content-Length: 0, so the server need not
  // guess; a GET without one leaves it out.
  bool with_length = req.body.kind != Body::Kind::NONE || req.method == "POST" ||
                     req.method == "PATCH" || req.method == "PUT";
  if (with_length) set("Content-Length", std::to_string(body.size()));
  set("Connection", "close");
  // Method, names and values are written as they stand, without escaping; request checks them
  // before they get here.
  std::string out = req.method + " " + url.target() + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace detail

// Takes the request by value because redirects change its method, body and headers along the way.
Async<Response> request(Request req) {
  // isfinite also refuses NaN, which would slip through the comparison alone.
  if (!std::isfinite(req.timeout) || req.timeout <= 0)
    throw ValueError("timeout must be a positive finite number");
  if (req.method.empty()) throw ValueError("Invalid method: empty");
  for (char ch : req.method) {
    // Refuses spaces and control characters, which would break the request line. Bytes from 0x80
    // up fail in either case: as negative numbers where char is signed, by the second test where
    // it is not.
    if (ch <= 0x20 || ch >= 0x7f) throw ValueError("Invalid method");
  }
  for (const auto& [k, v] : req.headers) {
    check_header(k, v);
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) {
      throw ValueError("The header " + k + " is set by the HTTP layer");
    }
  }
  if (req.body.content_type) check_header("Content-Type", *req.body.content_type);
  Url url = parse_url(req.url);
  for (int hop = 0;; ++hop) {
    Response r = co_await one_request(req, url);
    // A redirect status without a Location cannot be followed and is treated as a normal reply
    // below.
    if (req.follow_redirects && is_redirect(r.status) && r.header("Location")) {
      // Counts redirects already followed: with a limit of 3, the fourth one throws, after four
      // requests.
      if (hop >= MAX_REDIRECTS)
        throw RequestError(Kind::PROTOCOL, "too many redirects from " + url.endpoint());
      Url next = resolve_location(url, *r.header("Location"));
      if (url.scheme == "https" && next.scheme == "http") {
        throw RequestError(Kind::PROTOCOL,
                           "refusing a redirect from https to http at " + url.endpoint());
      }
      // Credentials meant for one origin are not carried to another. A change of port or scheme on
      // the same host counts as another origin too.
      if (next.host != url.host || next.port != url.port || next.scheme != url.scheme) {
        std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "Authorization"); });
      }
      // 303 asks for the result with GET whatever the method was; 301 and 302 do so just for POST.
      // 307 and 308 repeat the method and body unchanged.
      if (r.status == 303 || ((r.status == 301 || r.status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body = Body{};
      }
      url = std::move(next);
      continue;
    }
    // Redirects that were not followed end up here as well, so with raise_for_status set a 302
    // throws.
    if (req.raise_for_status && (r.status < 200 || r.status > 299)) {
      std::string txt = r.text();
      throw runtime::HttpStatusError(status_error_message(r.status, r.reason, r.url), r.status,
                                     r.reason, r.headers, r.body, std::move(txt));
    }
    co_return r;
  }
}

}  // namespace velkor::platform::net
