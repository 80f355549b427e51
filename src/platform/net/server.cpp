// The threaded HTTP server: its own io_context and thread, loopback only, one request per
// connection, explicit limits, and the reply modes the tests and the emulator script.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/net/detail/head.hpp"
#include "platform/net/detail/socket_fd.hpp"
#include "platform/net/http.hpp"
#include "platform/runtime/logging.hpp"

namespace velkor::platform::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Async;

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr double ACCEPT_PAUSE = 0.1;  // seconds between accepts while descriptors run out

std::chrono::steady_clock::duration to_duration(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, std::min(s, 9.0e9))));
}

// One request read from a connection, or why it was refused (with what could be read of its
// request line).
struct Incoming {
  std::optional<ServerRequest> request;
  Refusal refusal = Refusal::MALFORMED;
  std::string method;
  std::string target;
};

// The parser of one request and the limits Beast does not keep by itself.
struct RequestReader {
  explicit RequestReader(const ServerLimits& limits) : lim(limits) {
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(lim.max_head, UINT32_MAX)));
    parser.body_limit(lim.max_body);
    parser.eager(true);
  }

  const ServerLimits& lim;
  boost::beast::flat_buffer buf;
  bhttp::request_parser<bhttp::string_body> parser;
  std::size_t head_consumed = 0;  // head bytes the parser has taken so far
  std::pair<std::string, std::string> line_seen;

  std::string_view buffered() const {
    return {static_cast<const char*>(buf.data().data()), buf.size()};
  }

  // Method and target of the request line at the start of the buffer; empty until it is whole.
  std::pair<std::string, std::string> request_line() const {
    std::string_view data = buffered();
    auto eol = data.find('\n');
    if (eol == std::string_view::npos) return {};
    std::string_view line = data.substr(0, eol);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {};
    auto sp2 = line.find(' ', sp1 + 1);
    return {std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
  }

  // The limits on the head so far. Only the request line is held to the line limit (414); every
  // field counts toward the head limit (431), however its lines are cut.
  std::optional<Refusal> check_head() const {
    std::string_view data = buffered();
    if (head_consumed == 0) {
      auto eol = data.find('\n');
      if (eol == std::string_view::npos ? data.size() > lim.max_line : eol > lim.max_line)
        return Refusal::LINE_TOO_LONG;
    }
    if (detail::head_too_large(head_consumed, data, lim.max_head)) return Refusal::HEAD_TOO_LARGE;
    return std::nullopt;
  }

  static std::optional<Refusal> refusal_of(const error_code& ec) {
    if (!ec || ec == bhttp::error::need_more) return std::nullopt;
    if (ec == bhttp::error::header_limit) return Refusal::HEAD_TOO_LARGE;
    if (ec == bhttp::error::body_limit) return Refusal::BODY_TOO_LARGE;
    if (ec == bhttp::error::bad_content_length) return Refusal::BAD_LENGTH;
    return Refusal::MALFORMED;
  }

  // Gives the buffered bytes to the parser; a refusal, or nullopt to go on (or when done).
  std::optional<Refusal> feed() {
    const bool in_head = !parser.is_header_done();
    if (in_head) {
      if (auto refusal = check_head()) return refusal;
      // Once the parser has taken the request line, the buffer starts with a field.
      if (head_consumed == 0) line_seen = request_line();
    }
    error_code ec;
    auto used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (in_head) head_consumed += used;
    return refusal_of(ec);
  }

  Incoming refused(Refusal kind) const {
    Incoming in;
    in.refusal = kind;
    if (parser.is_header_done()) {
      in.method = std::string(parser.get().method_string());
      in.target = std::string(parser.get().target());
    }
    // The head is still buffered when the parser stopped inside it.
    if (in.method.empty())
      std::tie(in.method, in.target) = line_seen.first.empty() ? request_line() : line_seen;
    return in;
  }

  ServerRequest take_request() {
    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version =
        "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    return req;
  }
};

struct SConn {
  explicit SConn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool stalled = false;
  void close() {
    error_code ec;
    sock.close(ec);
  }
};
}  // namespace

struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  RefusalHook refusal;
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> bound;
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;  // guards started/stopped/thread
  bool started = false;
  bool stopped = false;
  std::uint64_t next_connection = 0;
  std::set<std::shared_ptr<SConn>> conns;  // touched on the server thread only

  std::optional<ServerReply> refuse(Refusal kind, const std::string& method,
                                    const std::string& target) {
    if (refusal) return refusal(kind, method, target);
    return default_refusal(kind, method, target);
  }

  void close_all() {
    for (auto& a : acceptors) {
      error_code ec;
      a->close(ec);
    }
    for (auto& c : conns) c->close();
  }

  // Coroutines and posted work hold a plain pointer: the owner joins the thread before the
  // Impl goes, and a shared one would make a cycle through the io_context's queue.
  Async<void> accept_loop(tcp::acceptor* acceptor) {
    bool exhausted = false;  // warned once for this run of failures
    for (;;) {
      auto [ec, sock] = co_await accept_cloexec(*acceptor);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec == asio::error::would_block || ec == asio::error::interrupted) continue;
      if (out_of_descriptors(ec)) {
        // The listening socket stays readable: accepting again at once would spin.
        if (!exhausted)
          runtime::logging::warning(
              "HTTP server cannot accept connections ([Errno {}] {}); trying again every 100 ms",
              ec.value(), runtime::errno_text(ec.value()));
        exhausted = true;
        co_await pause(ACCEPT_PAUSE);
        continue;
      }
      if (ec) continue;  // e.g. a connection the peer reset before it was taken
      exhausted = false;
      if (conns.size() >= options.max_connections) {
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      start_connection(std::move(sock));
    }
  }

  // async_accept takes no flags: waiting for readiness and calling accept4 keeps the connection's
  // descriptor close-on-exec from its first moment.
  Async<std::tuple<error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor) {
    tcp::socket sock(ioc);
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kToken);
    if (ec) co_return std::tuple{ec, std::move(sock)};
    if (!acceptor.is_open())
      co_return std::tuple{error_code(asio::error::operation_aborted), std::move(sock)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      co_return std::tuple{error_code(errno, asio::error::get_system_category()), std::move(sock)};
    const auto local = acceptor.local_endpoint(ec);
    if (!ec) sock.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    co_return std::tuple{ec, std::move(sock)};
  }

  static bool out_of_descriptors(const error_code& ec) {
    return ec.category() == asio::error::get_system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
  }

  void start_connection(tcp::socket sock) {
    auto c = std::make_shared<SConn>(std::move(sock));
    conns.insert(c);
    std::uint64_t id = ++next_connection;
    asio::co_spawn(ioc, serve(c, id), [this, c](std::exception_ptr e) {
      conns.erase(c);
      c->close();
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          runtime::logging::error("HTTP server connection failed: {}", ex.what());
        } catch (...) {
        }
      }
    });
  }

  static Async<void> pause(double seconds) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(to_duration(seconds));
    co_await t.async_wait(kToken);
  }

  // A reply's delay that also watches the connection: false when the peer closed during it.
  static Async<bool> pause_watching(SConn& c, double seconds) {
    using namespace asio::experimental::awaitable_operators;
    auto done = co_await (pause(seconds) || hold(c));
    co_return done.index() == 0;
  }

  static Async<bool> write_all(SConn& c, std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(c.sock, asio::buffer(bytes.data(), bytes.size()), kToken);
    (void)n;
    co_return !ec;
  }

  // Holds the connection until the peer closes or the server ends it.
  static Async<void> hold(SConn& c) {
    char scratch[1024];
    for (;;) {
      auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(scratch), kToken);
      (void)n;
      if (ec) co_return;
    }
  }

  static std::string head_of(const ServerReply& r, std::size_t body_size) {
    std::string reason = r.reason.empty() ? reason_phrase(r.status) : r.reason;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      if (iequals(k, "Content-Length")) has_length = true;
      if (iequals(k, "Connection")) continue;
      out += k + ": " + v + "\r\n";
    }
    bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
  }

  Async<void> send(std::shared_ptr<SConn> c, ServerReply r) {
    // False only when the peer went before the reply was written.
    bool complete = true;
    if (r.delay > 0 && !co_await pause_watching(*c, r.delay)) {
      // The peer went during the delay: nothing is written.
      c->close();
      if (r.on_sent) r.on_sent(false);
      co_return;
    }
    switch (r.mode) {
      case ServerReply::Mode::DROP:
        break;
      case ServerReply::Mode::STALL:
        c->stalled = true;
        co_await hold(*c);
        break;
      case ServerReply::Mode::TRUNCATE: {
        std::string bytes = head_of(r, r.body.size()) + r.body.substr(0, r.body.size() / 2);
        complete = co_await write_all(*c, bytes);
        break;
      }
      case ServerReply::Mode::NORMAL: {
        std::string head = head_of(r, r.body.size());
        if (r.chunk_bytes == 0) {
          complete = co_await write_all(*c, head + r.body);
          break;
        }
        complete = co_await write_all(*c, head);
        for (std::size_t pos = 0; complete && pos < r.body.size(); pos += r.chunk_bytes) {
          if (pos > 0 && r.chunk_interval > 0) co_await pause(r.chunk_interval);
          complete = co_await write_all(*c, std::string_view(r.body).substr(pos, r.chunk_bytes));
        }
        break;
      }
    }
    if (complete && r.mode == ServerReply::Mode::NORMAL) {
      // Let the peer read everything before the close (no RST on unread input).
      error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_send, ec);
    }
    c->close();
    if (r.on_sent) r.on_sent(complete);
  }

  // Reads one request: the request, a refusal, or nothing when the peer went first.
  Async<std::optional<Incoming>> read_request(std::shared_ptr<SConn> c, std::uint64_t id) {
    RequestReader rd(options.limits);

    // One deadline for the whole request: a slow client cannot hold a connection for long.
    asio::steady_timer deadline(ioc);
    auto timed_out = std::make_shared<bool>(false);
    deadline.expires_after(to_duration(options.limits.read_timeout));
    std::weak_ptr<SConn> weak = c;
    deadline.async_wait([weak, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      if (auto conn = weak.lock()) conn->sock.cancel();
    });
    struct StopTimer {
      asio::steady_timer& t;
      ~StopTimer() { t.cancel(); }
    } stop_timer{deadline};

    for (;;) {
      if (rd.buf.size() > 0) {
        if (auto refusal = rd.feed()) co_return rd.refused(*refusal);
        if (rd.parser.is_done()) break;
      }
      auto [ec, n] = co_await c->sock.async_read_some(rd.buf.prepare(16 * 1024), kToken);
      rd.buf.commit(n);
      if (*timed_out) co_return rd.refused(Refusal::TIMEOUT);
      if (ec == asio::error::eof) {
        // A body that ends with the connection; anything less is nobody to answer.
        if (rd.buf.size() == 0 || !rd.parser.is_header_done()) co_return std::nullopt;
        error_code eec;
        rd.parser.put_eof(eec);
        if (!eec && rd.parser.is_done()) break;
        co_return std::nullopt;
      }
      if (ec) co_return std::nullopt;
    }
    Incoming in;
    in.request = rd.take_request();
    error_code pec;
    auto remote = c->sock.remote_endpoint(pec);
    if (!pec) {
      in.request->peer = remote.address().to_string();
      in.request->peer_port = remote.port();
    }
    in.request->connection = id;
    co_return in;
  }

  // Answers a request through the handler (500 when it fails), or a refusal through the hook.
  Async<void> answer(std::shared_ptr<SConn> c, Incoming in) {
    if (!in.request) {
      auto reply = refuse(in.refusal, in.method, in.target);
      if (reply) {
        reply->mode = ServerReply::Mode::NORMAL;
        co_await send(c, std::move(*reply));
      }
      co_return;
    }
    ServerReply reply;
    bool failed = false;
    try {
      reply = co_await handler(std::move(*in.request));
    } catch (const std::exception& e) {
      runtime::logging::error("HTTP handler failed: {}", e.what());
      failed = true;
    }
    if (failed) {
      reply = ServerReply{};
      reply.status = 500;
      reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      reply.body = "Internal Server Error";
    }
    co_await send(c, std::move(reply));
  }

  Async<void> serve(std::shared_ptr<SConn> c, std::uint64_t id) {
    auto in = co_await read_request(c, id);
    if (in) co_await answer(c, std::move(*in));
  }
};

namespace {
Async<ServerReply> call_plain(std::shared_ptr<PlainHandler> fn, ServerRequest req) {
  co_return (*fn)(req);
}

Handler wrap(PlainHandler h) {
  auto fn = std::make_shared<PlainHandler>(std::move(h));
  return [fn](ServerRequest req) { return call_plain(fn, std::move(req)); };
}
}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler, RefusalHook refusal)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->refusal = std::move(refusal);
}

HttpServer::HttpServer(ServerOptions options, PlainHandler handler, RefusalHook refusal)
    : HttpServer(std::move(options), wrap(std::move(handler)), std::move(refusal)) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

namespace {
// Binds one acceptor; FileError with the errno on failure. SO_REUSEADDR only: SO_REUSEPORT
// would let another process share the port.
std::unique_ptr<tcp::acceptor> bind_one(asio::io_context& ioc, const asio::ip::address& addr,
                                        std::uint16_t port) {
  auto a = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint ep(addr, port);
  error_code ec;
  detail::open_cloexec(*a, ep.protocol(), ec);
  if (!ec && addr.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  // accept4 runs after a readiness wait: a connection reset in between must not block the thread.
  if (!ec) a->non_blocking(true, ec);
  if (ec) throw runtime::FileError(ec.value());
  return a;
}
}  // namespace

void HttpServer::start() {
  auto& im = *impl_;
  std::lock_guard lock(im.mutex);
  if (im.started) throw runtime::RuntimeError("HttpServer already started");
  error_code ec;
  auto addr = asio::ip::make_address(im.options.host, ec);
  if (ec || !addr.is_loopback())
    throw runtime::ValueError("HttpServer binds loopback addresses only");
  im.acceptors.push_back(bind_one(im.ioc, addr, im.options.port));
  im.port = im.acceptors.front()->local_endpoint().port();
  im.bound.push_back(addr.to_string());
  if (im.options.also_ipv6_loopback && addr.is_v4()) {
    try {
      im.acceptors.push_back(bind_one(im.ioc, asio::ip::address_v6::loopback(), im.port));
      im.bound.push_back("::1");
    } catch (const runtime::FileError& e) {
      // A host without IPv6 loopback: only 127.0.0.1 then.
      if (e.errnum() != EADDRNOTAVAIL && e.errnum() != EAFNOSUPPORT) throw;
    }
  }
  im.started = true;
  for (auto& a : im.acceptors) {
    asio::co_spawn(im.ioc, im.accept_loop(a.get()), asio::detached);
  }
  // The thread shares the Impl so that an owner destroyed on this thread leaves it intact.
  auto keep = impl_;
  im.thread = std::thread([keep] { keep->ioc.run(); });
}

void HttpServer::stop() {
  auto& im = *impl_;
  std::unique_lock lock(im.mutex);
  if (!im.started || im.stopped) {
    im.stopped = true;
    return;
  }
  im.stopped = true;
  Impl* raw = impl_.get();
  if (im.thread.get_id() == std::this_thread::get_id()) {
    im.close_all();
    im.ioc.stop();
    return;
  }
  asio::post(im.ioc, [raw] {
    raw->close_all();
    raw->ioc.stop();
  });
  std::thread t = std::move(im.thread);
  lock.unlock();
  if (t.joinable()) t.join();
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::vector<std::string> HttpServer::addresses() const {
  return impl_->bound;
}

void HttpServer::release_stalled() {
  Impl* raw = impl_.get();
  asio::post(impl_->ioc, [raw] {
    for (auto& c : raw->conns) {
      if (c->stalled) c->close();
    }
  });
}

}  // namespace velkor::platform::net
