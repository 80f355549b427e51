// The threaded server, driven by raw sockets so the bytes on the wire are exact.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/net/http.hpp"
#include "platform/net/raw_socket.hpp"
#include "support/log_capture.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace vt = velkor::testing;

namespace {

std::string exchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 2000) {
  int fd = vt::connect_to(port);
  EXPECT_GE(fd, 0);
  vt::send_all(fd, bytes);
  auto out = vt::read_all(fd, timeout_ms);
  ::close(fd);
  return out;
}

struct Echo {
  std::atomic<int> calls{0};
  std::mutex mu;
  net::ServerRequest last;
  net::PlainHandler handler() {
    return [this](const net::ServerRequest& r) {
      ++calls;
      {
        std::lock_guard lock(mu);
        last = r;
      }
      net::ServerReply reply;
      reply.headers = {{"Content-type", "text/plain"}, {"X-Mixed-CASE", "v"}};
      reply.body = r.method + " " + r.target;
      return reply;
    };
  }
};

template <typename F>
double seconds_of(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Server, TargetsMethodsAndHeadersAsSent) {
  Echo echo;
  net::HttpServer srv({}, echo.handler());
  srv.start();
  ASSERT_NE(srv.port(), 0);
  for (std::string target : {"/", "/?x", "//x", "/a%2Fb?c=%20"}) {
    for (std::string method : {"GET", "BREW", "DELETE"}) {
      auto out = exchange(srv.port(),
                          method + " " + target + " HTTP/1.1\r\nHost: x\r\nx-LoWeR: 1\r\n\r\n");
      EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
      EXPECT_NE(out.find("\r\nContent-type: text/plain\r\nX-Mixed-CASE: v\r\n"), std::string::npos)
          << out;
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
      EXPECT_TRUE(out.ends_with(method + " " + target));
      std::lock_guard lock(echo.mu);
      EXPECT_EQ(echo.last.target, target);
      EXPECT_EQ(echo.last.headers, (net::Headers{{"Host", "x"}, {"x-LoWeR", "1"}}));
      EXPECT_EQ(echo.last.peer, "127.0.0.1");
    }
  }
  auto out = exchange(srv.port(), "POST /cb HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.last.body, "abc");
  EXPECT_EQ(echo.last.version, "HTTP/1.1");
}

TEST(Server, NoContentHasNoLengthAndNoType) {
  net::HttpServer srv({}, net::PlainHandler([](const net::ServerRequest&) {
                        net::ServerReply r;
                        r.status = 204;
                        return r;
                      }));
  srv.start();
  auto out = exchange(srv.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(Server, LimitsRefuseWithoutTheHandler) {
  Echo echo;
  std::vector<std::tuple<net::Refusal, std::string, std::string>> seen;
  std::mutex mu;
  net::ServerOptions opt;
  opt.limits = {.max_line = 64, .max_head = 256, .max_body = 16, .read_timeout = 0.3};
  net::HttpServer srv(opt, echo.handler(),
                      [&](net::Refusal k, const std::string& m, const std::string& t) {
                        std::lock_guard lock(mu);
                        seen.emplace_back(k, m, t);
                        return net::default_refusal(k, m, t);
                      });
  srv.start();
  struct Case {
    std::string bytes;
    const char* status;  // "" for a close without reply
    net::Refusal kind;
  };
  const Case cases[] = {
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 ",
       net::Refusal::LINE_TOO_LONG},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'b') + "\r\n\r\n", "HTTP/1.1 431 ",
       net::Refusal::HEAD_TOO_LARGE},
      // Many short fields, all in one write, past the head limit together.
      {"GET / HTTP/1.1\r\n" +
           [] {
             std::string fields;
             for (char n = 'a'; n < 'g'; ++n)
               fields += std::string("H") + n + ": " + std::string(50, n) + "\r\n";
             return fields;
           }() +
           "\r\n",
       "HTTP/1.1 431 ", net::Refusal::HEAD_TOO_LARGE},
      {"POST /b HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'c'), "HTTP/1.1 413 ",
       net::Refusal::BODY_TOO_LARGE},
      {"POST /b HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 ", net::Refusal::BAD_LENGTH},
      {"POST /b HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 ", net::Refusal::BAD_LENGTH},
      {"\x01\x02 garbage\r\n\r\n", "HTTP/1.1 400 ", net::Refusal::MALFORMED},
      {"GET / HTTP/1.1\r\nHost", "", net::Refusal::TIMEOUT},
  };
  for (const auto& c : cases) {
    auto out = exchange(srv.port(), c.bytes);
    EXPECT_TRUE(out.starts_with(c.status)) << out;
    if (std::string_view(c.status).empty()) EXPECT_EQ(out, "");
  }
  EXPECT_EQ(echo.calls, 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(std::get<0>(seen[i]), cases[i].kind) << i;
  EXPECT_EQ(std::get<1>(seen[3]), "POST");
  EXPECT_EQ(std::get<2>(seen[3]), "/b");
  // A POST without Content-Length reaches the handler with an empty body.
  exchange(srv.port(), "POST /n HTTP/1.1\r\n\r\n");
  EXPECT_EQ(echo.calls, 1);
}

// A head larger than one read is measured as a whole, also when its end comes in the last read.
TEST(Server, HeadLimitHoldsAcrossReads) {
  Echo echo;
  net::HttpServer srv(net::ServerOptions{}, echo.handler());  // the 64 KiB default
  srv.start();
  for (const int fields : {9, 10}) {  // 63 KB fits, 70 KB does not
    std::string head = "GET /h HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i)
      head += "X" + std::to_string(i) + ": " + std::string(7000, 'a') + "\r\n";
    const auto out = exchange(srv.port(), head + "\r\n");
    EXPECT_TRUE(out.starts_with(fields == 9 ? "HTTP/1.1 200 " : "HTTP/1.1 431 ")) << fields << out;
  }
  EXPECT_EQ(echo.calls, 1);
}

TEST(Server, ASlowClientDoesNotBlockTheNext) {
  Echo echo;
  net::ServerOptions opt;
  // A server that served one client at a time would hold the fast one for the whole 10 s.
  opt.limits.read_timeout = 10.0;
  net::HttpServer srv(opt, echo.handler());
  srv.start();
  int slow = vt::connect_to(srv.port());
  vt::send_all(slow, "GET / HT");
  double t = seconds_of([&] {
    EXPECT_TRUE(exchange(srv.port(), "GET /fast HTTP/1.1\r\n\r\n").ends_with("GET /fast"));
  });
  EXPECT_LT(t, 5.0);
  EXPECT_TRUE(vt::peer_closed(slow, 60000));
  ::close(slow);
}

TEST(Server, BindingRules) {
  Echo echo;
  net::ServerOptions any;
  any.host = "0.0.0.0";
  EXPECT_THROW(net::HttpServer(any, echo.handler()).start(), rt::ValueError);
  any.host = "localhost";
  EXPECT_THROW(net::HttpServer(any, echo.handler()).start(), rt::ValueError);

  net::ServerOptions dual;
  dual.also_ipv6_loopback = true;
  net::HttpServer a(dual, echo.handler());
  a.start();
  auto addrs = a.addresses();
  EXPECT_EQ(addrs.front(), "127.0.0.1");
  net::ServerOptions same;
  same.port = a.port();
  try {
    net::HttpServer(same, echo.handler()).start();
    ADD_FAILURE() << "bound a port in use";
  } catch (const rt::FileError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 98] Address already in use");
    EXPECT_EQ(e.errnum(), EADDRINUSE);
  }
}

TEST(Server, ReplyModes) {
  net::HttpServer srv({}, net::PlainHandler([](const net::ServerRequest& r) {
                        net::ServerReply reply;
                        reply.body = "0123456789";
                        if (r.target == "/drop") reply.mode = net::ServerReply::Mode::DROP;
                        if (r.target == "/truncate") reply.mode = net::ServerReply::Mode::TRUNCATE;
                        if (r.target == "/delay") reply.delay = 0.2;
                        if (r.target == "/pace") {
                          reply.chunk_bytes = 3;
                          reply.chunk_interval = 0.05;
                        }
                        return reply;
                      }));
  srv.start();
  const std::string req = " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(exchange(srv.port(), "GET /drop" + req), "");
  auto t = exchange(srv.port(), "GET /truncate" + req);
  EXPECT_NE(t.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(t.ends_with("\r\n\r\n01234"));
  double d = seconds_of(
      [&] { EXPECT_TRUE(exchange(srv.port(), "GET /delay" + req).ends_with("0123456789")); });
  EXPECT_GE(d, 0.19);
  double p = seconds_of(
      [&] { EXPECT_TRUE(exchange(srv.port(), "GET /pace" + req).ends_with("0123456789")); });
  EXPECT_GE(p, 0.14);
}

TEST(Server, StopReturnsPromptlyInEveryCase) {
  {
    Echo echo;
    net::HttpServer never({}, echo.handler());
    EXPECT_LT(seconds_of([&] {
                never.stop();
                never.stop();
              }),
              1.0);
  }
  {
    net::HttpServer srv({}, net::PlainHandler([](const net::ServerRequest&) {
                          net::ServerReply r;
                          r.mode = net::ServerReply::Mode::STALL;
                          return r;
                        }));
    srv.start();
    int fd = vt::connect_to(srv.port());
    vt::send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(seconds_of([&] { srv.stop(); }), 1.0);
    EXPECT_TRUE(vt::peer_closed(fd, 1000));
    ::close(fd);
    EXPECT_LT(seconds_of([&] { srv.stop(); }), 1.0);
  }
  {
    net::HttpServer* self = nullptr;
    net::HttpServer srv({}, net::PlainHandler([&](const net::ServerRequest&) {
                          self->stop();  // from the server's own thread
                          return net::ServerReply{};
                        }));
    self = &srv;
    srv.start();
    exchange(srv.port(), "GET / HTTP/1.1\r\n\r\n", 500);
    EXPECT_LT(seconds_of([&] { srv.stop(); }), 1.0);
  }
  {
    // A half-sent request holds a read; stop() from another thread still returns at once.
    Echo echo;
    net::HttpServer srv({}, echo.handler());
    srv.start();
    int fd = vt::connect_to(srv.port());
    vt::send_all(fd, "GET /");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread other([&] { EXPECT_LT(seconds_of([&] { srv.stop(); }), 1.0); });
    other.join();
    ::close(fd);
  }
}

TEST(Server, ReleaseStalled) {
  std::atomic<bool> reached{false};
  net::HttpServer srv({}, net::PlainHandler([&](const net::ServerRequest&) {
                        net::ServerReply r;
                        r.mode = net::ServerReply::Mode::STALL;
                        reached = true;
                        return r;
                      }));
  srv.start();
  int fd = vt::connect_to(srv.port());
  vt::send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  // The release must come after the stall, however slow the server thread is to get there.
  for (int i = 0; i < 2000 && !reached; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(reached);
  EXPECT_FALSE(vt::peer_closed(fd, 100));
  // The handler's reply reaches the connection a moment after the handler returns: release
  // until the connection has taken it.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    srv.release_stalled();
    closed = vt::peer_closed(fd, 100);
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

// Only the request line is held to the line limit; a head past the field limit is a 431 whatever
// its lines look like, in one write or trickled in.
TEST(Server, LineLimitIsForTheRequestLineOnly) {
  Echo echo;
  net::HttpServer srv(net::ServerOptions{}, echo.handler());  // 8 KiB line, 64 KiB head
  srv.start();
  struct Case {
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"GET /h HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /h HTTP/1.1\r\nX: " + std::string(10 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(exchange(srv.port(), c.head).starts_with(c.status)) << c.status;
    // The same bytes in small pieces.
    int fd = vt::connect_to(srv.port());
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < c.head.size(); at += 1000)
      if (!vt::send_all(fd, std::string_view(c.head).substr(at, 1000))) break;
    EXPECT_TRUE(vt::read_all(fd).starts_with(c.status)) << c.status << " (trickled)";
    ::close(fd);
  }
  EXPECT_EQ(echo.calls, 2);
}

// Beyond the cap on open connections a new one is closed at once; once one ends, the next is
// served again.
TEST(Server, ConnectionCap) {
  std::atomic<int> stalled{0};
  net::ServerOptions opt;
  opt.max_connections = 2;
  opt.limits.read_timeout = 60;
  net::HttpServer srv(opt, net::PlainHandler([&](const net::ServerRequest& r) {
                        net::ServerReply reply;
                        if (r.target == "/stall") {
                          ++stalled;
                          reply.mode = net::ServerReply::Mode::STALL;
                        }
                        return reply;
                      }));
  srv.start();
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(vt::connect_to(srv.port()));
    vt::send_all(held.back(), "GET /stall HTTP/1.1\r\n\r\n");
  }
  for (int i = 0; i < 1000 && stalled < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stalled, 2);
  // Closed without a reply, long before the read time-out would end it.
  int extra = vt::connect_to(srv.port());
  ASSERT_GE(extra, 0);
  vt::send_all(extra, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(vt::read_all(extra, 5000), "");
  EXPECT_TRUE(vt::peer_closed(extra, 100));
  ::close(extra);
  srv.release_stalled();
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    served = exchange(srv.port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

namespace {
// In a child process: the server under a lowered descriptor limit with every descriptor taken.
// It must neither spin nor give up: one warning, little CPU, and the waiting client is served once
// descriptors are free again. Returns the exit code (0: passed) and says why on stderr.
int exhaust_descriptors() {
  vt::LogCapture log(velkor::platform::runtime::logging::Level::WARNING);
  Echo echo;
  net::HttpServer srv(net::ServerOptions{}, echo.handler());
  srv.start();
  auto open_sockets = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
  };
  const int listening = open_sockets();
  // UBSan's type check opens a pipe the first time it meets a type, which it cannot do without a
  // free descriptor: the server's and the logger's paths are walked once beforehand.
  if (!exchange(srv.port(), "GET /warm HTTP/1.1\r\n\r\n").ends_with("GET /warm")) return 2;
  // The server closes its end of that connection just after the client saw the end of the reply;
  // a close that came after the filling below would free the descriptor the test must withhold.
  for (int i = 0; i < 1000 && open_sockets() > listening; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (open_sockets() > listening) {
    std::fprintf(stderr, "the server kept the warm connection open\n");
    return 2;
  }
  velkor::platform::runtime::logging::warning("before exhaustion");
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int highest = client;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(highest + 16);
  auto setup_failed = [](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 2;
  };
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return setup_failed("setrlimit");
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  if (errno != EMFILE) return setup_failed("dup");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return setup_failed("connect");
  vt::send_all(client, "GET /after HTTP/1.1\r\n\r\n");

  auto cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // The server must first meet the exhaustion: on a busy machine its thread can take more than
  // a second to wake, so the window opens once it has warned (or after 10 s without a warning).
  auto warnings = [&log] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find("cannot accept"); at != std::string::npos;
         at = text.find("cannot accept", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 1000 && warnings() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A spinning accept loop burns the whole second; pausing costs next to nothing.
  const double cpu_used = cpu_seconds() - cpu_before;
  for (int fd : fillers) ::close(fd);
  const std::string reply = vt::read_all(client, 5000);
  ::close(client);
  srv.stop();
  int rc = 0;
  if (cpu_used > 0.5) {
    std::fprintf(stderr, "accept loop spun: %.2f s CPU\n", cpu_used);
    rc = 1;
  }
  if (const std::size_t n = warnings(); n != 1) {
    std::fprintf(stderr, "%zu warnings in:\n%s\n", n, log.text().c_str());
    rc = 1;
  }
  if (!reply.ends_with("GET /after")) {
    std::fprintf(stderr, "client not served: %s\n", reply.c_str());
    rc = 1;
  }
  return rc;
}
}  // namespace

TEST(Server, SurvivesDescriptorExhaustion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exhaust_descriptors()), ::testing::ExitedWithCode(0), "");
}
