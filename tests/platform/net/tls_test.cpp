// HTTPS against a TLS peer on 127.0.0.1 with certificates made by the openssl command at test time.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/net/http.hpp"
#include "platform/net/tls_peer.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace fs = std::filesystem;

namespace {

using velkor::testing::Certs;
using velkor::testing::TlsPeer;

// The function-local static runs the openssl commands once, on the first call, and later calls
// reuse the same files. If generation throws, the static stays uninitialised and the next call
// tries again.
const Certs& certs() {
  static Certs c(fs::path(std::getenv("HOME")) / "tls");
  return c;
}

net::Response fetch(const std::string& url, const std::string& ca) {
  net::Request r;
  r.url = url;
  r.ca_file = ca;
  r.timeout = 5;
  // Names resolve to the peer on loopback; nothing leaves the machine.
  r.resolver = [](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  // The request travels as a coroutine parameter, not a capture, so the coroutine frame owns it
  // across suspensions. A failed request surfaces here as an exception, which RefusedPeers
  // catches.
  return rt::run_until_complete([](net::Request q) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(q));
  }(std::move(r)));
}

}  // namespace

TEST(Tls, TrustedChainAndNameSucceedsWithSni) {
  TlsPeer peer(certs().path("srv.pem"), certs().path("srv.key"));
  auto resp = fetch("https://velkor.test:" + std::to_string(peer.peer.port()) + "/x?key=SECRET",
                    certs().path("ca.pem"));
  EXPECT_EQ(resp.body, "tls ok");
  // on_sni writes the name from the peer's worker thread, hence the lock.
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.sni, "velkor.test");
}

TEST(Tls, RefusedPeers) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    std::string host;
    std::string text;  // part of the error
  };
  // Each case breaks one thing: srv.pem chains to the CA but names only velkor.test, while
  // self.pem has the right name but no CA signature.
  const Case cases[] = {
      {"wrong name", "srv.pem", "srv.key", "other.test", "certificate verify failed"},
      {"untrusted self-signed", "self.pem", "self.key", "velkor.test",
       "certificate verify failed (self-signed certificate)"},
      {"ip literal without an IP entry", "srv.pem", "srv.key", "127.0.0.1",
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when the peer is built, so each case gets its own peer and port.
    TlsPeer peer(certs().path(c.cert), certs().path(c.key));
    std::string where = c.host + ":" + std::to_string(peer.peer.port());
    try {
      fetch("https://" + where + "/x?key=SECRET", certs().path("ca.pem"));
      ADD_FAILURE() << "accepted";
    } catch (const rt::RequestError& e) {
      EXPECT_EQ(e.request_kind(), rt::RequestError::Kind::TLS);
      std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("TLS handshake with " + where + " failed: ")) << msg;
      EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
      // The query string must stay out of the error text, since it can carry a key.
      EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    }
  }
}
