// The client against real peers on 127.0.0.1: scripted raw peers for exact bytes and broken
// replies, and the layer's own server for the ordinary cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/net/http.hpp"
#include "platform/net/raw_socket.hpp"
#include "platform/text/text.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
using velkor::testing::ScriptedPeer;
using Kind = rt::RequestError::Kind;

namespace {

// Blocks until the request has finished, and lets its exception out to the caller. The request
// travels as a coroutine parameter, which the coroutine frame holds itself, and not as a capture,
// which would live in the temporary lambda.
net::Response fetch(net::Request r) {
  return rt::run_until_complete([](net::Request req) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(req));
  }(std::move(r)));
}

net::Request get(std::string url, double timeout = net::DEFAULT_TIMEOUT) {
  net::Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Answers every connection with the same bytes after reading the request; keeps the requests.
struct Canned {
  // The handler keeps a pointer to this object, so the object must stay where it was built; the
  // mutex member already rules out copying and moving. The reply is captured by value and so
  // outlives the constructor argument.
  explicit Canned(std::string reply)
      : peer([this, reply](int fd) {
          auto req = velkor::testing::read_request(fd);
          {
            std::lock_guard lock(mu);
            // Stored before the reply goes out, so once a fetch has returned a reply, last() is
            // sure to see the request that caused it.
            requests.push_back(req);
          }
          velkor::testing::send_all(fd, reply);
        }) {}
  std::string last() {
    std::lock_guard lock(mu);
    return requests.empty() ? "" : requests.back();
  }
  std::mutex mu;
  std::vector<std::string> requests;
  // Declared last so that the mutex and the list exist before the handler can run, and are still
  // alive while the peer is being destroyed. Moving it up would break both.
  ScriptedPeer peer;
};

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";

// Returns a copy of the caught exception so that the caller can look into it. An exception of
// another type passes through and fails the test. When nothing was thrown there is no E to return,
// hence the throw after the recorded failure.
template <typename E>
E expect_throw(net::Request r) {
  try {
    fetch(std::move(r));
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  throw std::logic_error("no exception");
}

}  // namespace

TEST(Client, MethodsAndBodiesOnTheWire) {
  Canned srv(kOk);
  struct Case {
    const char* method;
    net::Body body;
    const char* expect_head_part;
    const char* expect_body;
  };
  const Case cases[] = {
      {"GET", {}, "GET /p?key=K&b=%2F HTTP/1.1\r\n", ""},
      {"DELETE", {}, "DELETE /p?key=K&b=%2F HTTP/1.1\r\n", ""},
      {"POST", net::Body::of_json(net::Json{{"b", 1}, {"a", "\xc3\xa9"}}),
       "Content-Type: application/json\r\nContent-Length: 20\r\n", "{\"b\":1,\"a\":\"\\u00e9\"}"},
      {"PATCH", net::Body::of_form({{"a", "x y"}}),
       "Content-Type: application/x-www-form-urlencoded\r\n", "a=x+y"},
      {"POST", net::Body::of_raw("c2VhbGVk"), "Content-Length: 8\r\nConnection: close\r\n\r\n",
       "c2VhbGVk"},
      {"POST", {}, "Content-Length: 0\r\n", ""},
  };
  for (const auto& c : cases) {
    auto r = get(srv.peer.url("/p?key=K&b=%2F#frag"));
    r.method = c.method;
    r.body = c.body;
    auto resp = fetch(r);
    EXPECT_EQ(resp.status, 200);
    auto wire = srv.last();
    SCOPED_TRACE(wire);
    EXPECT_NE(wire.find(c.expect_head_part), std::string::npos);
    // Matching the end, not just any place, proves that nothing follows the body, and for an empty
    // body that the head is the last thing sent.
    EXPECT_TRUE(wire.ends_with(std::string("\r\n\r\n") + c.expect_body));
    EXPECT_NE(wire.find("Host: 127.0.0.1:" + std::to_string(srv.peer.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(wire.find("User-Agent: velkor/"), std::string::npos);
    EXPECT_EQ(wire.find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(wire.find("frag"), std::string::npos);
  }
  auto raw = get(srv.peer.url("/s"));
  raw.method = "POST";
  raw.body = net::Body::of_raw("x");
  fetch(raw);
  // A raw body carries no type of its own, and the client must not invent one.
  EXPECT_EQ(srv.last().find("Content-Type"), std::string::npos);
  // One connection per request.
  EXPECT_EQ(srv.peer.accepted(), static_cast<int>(std::size(cases)) + 1);
}

TEST(Client, RefusesBadRequestsBeforeSending) {
  Canned srv(kOk);
  // The first three are fields that frame or route the message, refused in whatever case they are
  // spelled. The last hides a line break in its value, which would start a second header line on
  // the wire.
  const std::pair<const char*, const char*> forbidden[] = {
      {"Host", "x"}, {"content-length", "1"}, {"Transfer-Encoding", "chunked"}, {"X", "a\r\nb: c"}};
  for (auto [n, v] : forbidden) {
    auto r = get(srv.peer.url());
    r.headers = {{n, v}};
    EXPECT_THROW(fetch(r), rt::ValueError) << n;
  }
  // NaN needs its own row: it compares false with everything, so a plain check for t <= 0 would
  // let it through.
  for (double t : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(fetch(get(srv.peer.url(), t)), rt::ValueError);
  }
  EXPECT_THROW(fetch(get("ftp://127.0.0.1/")), rt::ValueError);
  // No connection was ever accepted, so each refusal above came before the client reached the
  // peer.
  EXPECT_EQ(srv.peer.accepted(), 0);
}

TEST(Client, StatusErrors) {
  Canned bad(
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 39\r\n\r\n{\"error\": {\"message\": "
      "\"INVALID_GRANT\"}}");
  auto r = get(bad.peer.url("/securetoken.googleapis.com/v1/token?key=SECRET"));
  r.method = "POST";
  auto e = expect_throw<rt::HttpStatusError>(r);
  // The URL in the message ends at the path: the query, and the key in it, is cut off.
  EXPECT_EQ(std::string(e.what()), "Client error '400 Bad Request' for url 'http://127.0.0.1:" +
                                       std::to_string(bad.peer.port()) +
                                       "/securetoken.googleapis.com/v1/token'");
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.reason(), "Bad Request");
  // Stops the test here if there is no JSON body, since the next line dereferences it.
  ASSERT_TRUE(e.body_json());
  EXPECT_EQ((*e.body_json())["error"]["message"], "INVALID_GRANT");

  // No reason phrase from the server: the standard one.
  Canned noreason("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n");
  auto e2 = expect_throw<rt::HttpStatusError>(get(noreason.peer.url()));
  EXPECT_EQ(e2.reason(), "Service Unavailable");
  auto quiet = get(noreason.peer.url());
  // With this off, the same 503 comes back as an ordinary response instead of an exception.
  quiet.raise_for_status = false;
  EXPECT_EQ(fetch(quiet).status, 503);
}

TEST(Client, RedirectsOnlyWhenAsked) {
  Canned target(kOk);
  Canned redirect("HTTP/1.1 301 Moved Permanently\r\nLocation: " + target.peer.url("/there") +
                  "\r\nContent-Length: 0\r\n\r\n");
  // Not following is the default, and a 301 then counts as an error, not as a reply to hand back.
  auto e = expect_throw<rt::HttpStatusError>(get(redirect.peer.url("/here")));
  EXPECT_EQ(e.status(), 301);
  auto follow = get(redirect.peer.url("/here"));
  follow.follow_redirects = true;
  follow.headers = {{"Authorization", "Bearer t"}};
  EXPECT_EQ(fetch(follow).status, 200);
  EXPECT_NE(target.last().find("GET /there"), std::string::npos);
  // Another port is another origin: the credential stays behind.
  EXPECT_EQ(target.last().find("Authorization"), std::string::npos);

  // The relative location leads back to this same peer, which answers every request with the same
  // redirect, so only the limit can end the chain.
  Canned loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  auto l = get(loop.peer.url());
  l.follow_redirects = true;
  auto le = expect_throw<rt::RequestError>(l);
  // The first request plus MAX_REDIRECTS followed ones; the redirect after those raises the error
  // without another connection.
  EXPECT_EQ(loop.peer.accepted(), net::MAX_REDIRECTS + 1);
  (void)le;
}

TEST(Client, BodiesAndJson) {
  struct Case {
    std::string reply;
    std::string body;
  };
  // The first body comes in chunks of 3 and 2 bytes, ended by a chunk of size 0, and must arrive
  // joined. The second has neither length nor chunks, so it ends where the connection closes. The
  // third has an interim 100 reply that must be skipped to reach the real status.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"HTTP/1.1 200 OK\r\n\r\nclosed-delimited", "closed-delimited"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "x"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    Canned srv(c.reply);
    auto resp = fetch(get(srv.peer.url()));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.body);
  }
  Canned latin(
      "HTTP/1.1 200 OK\r\nContent-Type: text/markdown; charset=iso-8859-1\r\nContent-Length: "
      "4\r\n\r\ncaf\xe9");
  // The single Latin-1 byte e9 becomes the two UTF-8 bytes c3 a9; text() converts by the charset
  // in the header, while the body field holds what was received.
  EXPECT_EQ(fetch(get(latin.peer.url())).text(), "caf\xc3\xa9");
  Canned empty("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto resp = fetch(get(empty.peer.url()));
  try {
    resp.json();
    ADD_FAILURE();
  } catch (const velkor::platform::text::JsonDecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "Expecting value: line 1 column 1 (char 0)");
  }
  Canned garbage("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{SECRET");
  EXPECT_THROW(fetch(get(garbage.peer.url())).json(), rt::ValueError);
}

TEST(Client, TransportFailuresNameHostAndPortOnly) {
  // Holds the connection open for up to 3 s, ten times the client's 0.3 s limit, so it is the
  // client's time-out that ends the wait and not a close by the peer.
  auto stall = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::peer_closed(fd, 3000);
  };
  auto slow_head = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-");
    velkor::testing::peer_closed(fd, 3000);
  };
  // Promises 10 bytes, sends 3 and returns, so the client sees the connection end with 7 bytes
  // missing.
  auto cut = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  };
  auto junk = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::send_all(fd, "SSH-2.0-OpenSSH\r\n\r\n");
  };
  auto silent_close = [](int fd) { velkor::testing::read_request(fd); };
  auto big = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
  };
  auto big_head = [](int fd) {
    velkor::testing::read_request(fd);
    velkor::testing::send_all(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\n");
  };
  // An empty text means that only the kind is checked. Any other text must contain PORT, because
  // the replace below throws when find comes back with npos.
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    Kind kind;
    std::string text;  // with PORT for the port
  };
  const Case cases[] = {
      {"stall", stall, Kind::TIMEOUT,
       "timed out after 0.3 s waiting for the reply from 127.0.0.1:PORT"},
      {"slow head", slow_head, Kind::TIMEOUT,
       "timed out after 0.3 s waiting for the reply from 127.0.0.1:PORT"},
      {"cut body", cut, Kind::PROTOCOL,
       "connection closed by 127.0.0.1:PORT before the reply was complete"},
      {"not http", junk, Kind::PROTOCOL, ""},
      {"closed", silent_close, Kind::PROTOCOL,
       "connection closed by 127.0.0.1:PORT before the reply was complete"},
      {"body cap", big, Kind::TOO_LARGE, "reply from 127.0.0.1:PORT is larger than allowed"},
      {"head cap", big_head, Kind::TOO_LARGE, "reply from 127.0.0.1:PORT is larger than allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.serve);
    auto r = get(peer.url("/path/x?key=SECRET"), 0.3);
    // Both caps sit well below the 5000 bytes the two oversized replies send, and well above what
    // the other replies need.
    r.max_body = 1000;
    r.max_head = 1000;
    auto e = expect_throw<rt::RequestError>(r);
    EXPECT_EQ(e.request_kind(), c.kind);
    std::string msg = e.what();
    // Every request URL here carries a path and a query with a key, so these three checks would
    // catch a message that quotes any part of them.
    EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    EXPECT_EQ(msg.find('?'), std::string::npos);
    EXPECT_EQ(msg.find("/path"), std::string::npos);
    if (!c.text.empty()) {
      std::string want = net::Response{}.url.empty() ? c.text : c.text;
      want.replace(want.find("PORT"), 4, std::to_string(peer.port()));
      EXPECT_EQ(msg, want);
    }
  }
  // Refused: a port nobody listens on.
  std::uint16_t port;
  {
    // Lives only long enough to be given a port number; the block ends before the request is made,
    // so nothing is listening there by then.
    ScriptedPeer gone([](int) {});
    port = gone.port();
  }
  auto e = expect_throw<rt::RequestError>(
      get("http://127.0.0.1:" + std::to_string(port) + "/?key=SECRET"));
  EXPECT_EQ(e.request_kind(), Kind::CONNECT);
  EXPECT_EQ(std::string(e.what()), "connection refused by 127.0.0.1:" + std::to_string(port));
}

// The default 64 KiB head cap holds for a head that takes several reads: 70 KB of fields.
TEST(Client, HeadCapHoldsAcrossReads) {
  ScriptedPeer peer([](int fd) {
    velkor::testing::read_request(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    // Ten fields of 7000 bytes make 70,000, past the cap of 65,536, though each field alone is far
    // below it. The cap therefore has to count the head as a whole.
    for (int i = 0; i < 10; ++i)
      head += "X" + std::to_string(i) + ": " + std::string(7000, 'x') + "\r\n";
    velkor::testing::send_all(fd, head + "\r\n");
  });
  auto e = expect_throw<rt::RequestError>(get(peer.url("/")));
  EXPECT_EQ(e.request_kind(), Kind::TOO_LARGE);
}

TEST(Client, TrickleWithinTheTimeOutSucceeds) {
  ScriptedPeer peer([](int fd) {
    velkor::testing::read_request(fd);
    // These 44 bytes at 8 ms apiece take at least 352 ms, longer than the 250 ms time-out. Success
    // shows that the limit applies to each wait for data, not to the whole reply.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef";
    for (char ch : reply) {
      velkor::testing::send_all(fd, std::string(1, ch));
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
  // About 0.4 s in all, each piece well inside 0.25 s.
  auto resp = fetch(get(peer.url(), 0.25));
  EXPECT_EQ(resp.body, "abcdef");
}

TEST(Client, PlainHttpOnlyToLoopback) {
  bool resolver_called = false;
  auto r = get("http://example.test/?key=SECRET");
  // Would answer with a loopback address, yet the request must fail: a plain http URL is judged by
  // the host name it gives, before any lookup. The flag proves that the resolver was never run.
  r.resolver = [&](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
    resolver_called = true;
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  auto e = expect_throw<rt::RequestError>(r);
  EXPECT_FALSE(resolver_called);
  EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
  // "localhost" must resolve to loopback addresses only.
  auto l = get("http://localhost:1/");
  l.resolver = [](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
    co_return std::vector<std::string>{"127.0.0.1", "10.1.2.3"};
  };
  EXPECT_EQ(expect_throw<rt::RequestError>(l).request_kind(), Kind::CONNECT);
}

namespace {
// Starts the request as a task, cancels it once `ready` says the phase is reached, and checks
// that Cancelled comes within 10 s (far inside the request's 30 s time-outs, and far more than a
// busy machine needs) and a later await works.
void cancel_in_phase(net::Request r, std::function<bool()> ready) {
  rt::run_until_complete([](net::Request req, std::function<bool()> ready) -> rt::Async<void> {
    auto task = rt::spawn(net::request(std::move(req)));
    // Polls for up to 20 s (2000 times 10 ms). Each sleep gives control back to the loop, without
    // which the spawned task could not move towards the phase being waited for.
    for (int i = 0; i < 2000 && !ready(); ++i) co_await rt::sleep(0.01);
    // Has to be an EXPECT: the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(ready());
    auto start = std::chrono::steady_clock::now();
    task.cancel();
    bool cancelled = false;
    try {
      co_await task.join();
    } catch (const rt::Cancelled&) {
      // Only noted here and checked after the handlers, so that a normal return, which sets
      // nothing, fails as well.
      cancelled = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Awaits once more in the parent, showing that the cancellation ended the task alone and the
    // loop still runs.
    co_await rt::sleep(0.01);
  }(std::move(r), std::move(ready)));
}
}  // namespace

TEST(Client, CancellationInEveryPhaseClosesTheSocket) {
  // Resolving (an injected resolver that never answers).
  {
    bool resolving = false;
    auto r = get("http://localhost:9/");
    // The flag is set from inside the coroutine, so it turns true only when the client is really
    // waiting on the lookup. The 30 s sleep keeps it there until the cancel arrives.
    r.resolver = [&](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
      resolving = true;
      co_await rt::sleep(30);
      co_return std::vector<std::string>{};
    };
    cancel_in_phase(r, [&] { return resolving; });
  }
  // Waiting for the head, and reading the body.
  for (std::string sent :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab")}) {
    std::atomic<bool> got{false};
    std::atomic<bool> closed{false};
    // Takes the text by value and the flags by reference; the flags are declared before the peer,
    // so they outlive it. They are atomic because the handler and the test read and write them at
    // the same time.
    ScriptedPeer peer([&, sent](int fd) {
      velkor::testing::read_request(fd);
      velkor::testing::send_all(fd, sent);
      // Set after the send, so the cancel comes only once the peer has read the request and sent
      // its part: nothing in the first round, a head and 2 of 100 bytes in the second.
      got = true;
      closed = velkor::testing::peer_closed(fd, 20000);
    });
    cancel_in_phase(get(peer.url(), 30), [&] { return got.load(); });
    // The handler may notice the close a little after the cancel has returned, so the test waits
    // for up to 20 s before it checks.
    for (int i = 0; i < 2000 && !closed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed);
  }
  // Writing: a large body into a peer that does not read.
  {
    std::atomic<bool> accepted{false};
    std::atomic<bool> closed{false};
    ScriptedPeer peer([&](int fd) {
      accepted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      closed = velkor::testing::peer_closed(fd, 20000);
    });
    auto r = get(peer.url(), 30);
    r.method = "POST";
    // 32 MiB is far more than socket buffers normally hold, so with nobody reading, the client is
    // still writing when it is cancelled.
    r.body = net::Body::of_raw(std::string(32 * 1024 * 1024, 'x'));
    cancel_in_phase(r, [&] { return accepted.load(); });
    for (int i = 0; i < 2000 && !closed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed);
  }
}

TEST(Client, ConcurrentRequestsOnOneLoop) {
  Canned srv(kOk);
  auto results = rt::run_until_complete([](std::string url) -> rt::Async<std::vector<int>> {
    std::vector<rt::Async<int>> calls;
    for (int i = 0; i < 8; ++i) {
      // The URL must be a parameter here: this lambda is gone at the end of the statement, while
      // its coroutine is awaited only later by gather. A captured URL would be gone with it.
      calls.push_back([](std::string u) -> rt::Async<int> {
        auto r = get(u);
        auto resp = co_await net::request(std::move(r));
        co_return resp.status;
      }(url));
    }
    co_return co_await rt::gather(std::move(calls));
  }(srv.peer.url()));
  // Round brackets matter: this is eight entries of 200, where braces would give the two entries 8
  // and 200.
  EXPECT_EQ(results, std::vector<int>(8, 200));
  EXPECT_EQ(srv.peer.accepted(), 8);
}
