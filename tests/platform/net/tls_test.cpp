// HTTPS against a TLS peer on 127.0.0.1 with certificates made by the openssl command at test time.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/net/http.hpp"
#include "platform/net/raw_socket.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace fs = std::filesystem;

namespace {

struct Certs {
  fs::path dir;
  Certs() {
    dir = fs::path(std::getenv("HOME")) / "tls";
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:velkor.test\n";
    std::string d = dir.string();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string cmd = "cd " + d + " && openssl req -x509" + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" + " && openssl req" +
                      ec + " -keyout srv.key -out srv.csr -subj /CN=velkor.test" +
                      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out srv.pem -days 2" +
                      " -extfile ext.cnf" + " && openssl req -x509" + ec +
                      " -keyout self.key -out self.pem -days 2 -subj /CN=velkor.test -addext "
                      "subjectAltName=DNS:velkor.test";
    cmd += " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

const Certs& certs() {
  static Certs c;
  return c;
}

// One TLS peer: answers every request with 200 "tls ok" and keeps the SNI name it saw.
struct TlsPeer {
  // Declared before the peer, so it goes after the peer's threads have ended.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned{nullptr, SSL_CTX_free};
  SSL_CTX* ctx;
  std::mutex mu;
  std::string sni = "(none)";
  velkor::testing::ScriptedPeer peer;

  static int on_sni(SSL* s, int*, void* arg) {
    auto* self = static_cast<TlsPeer*>(arg);
    const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu);
    self->sni = name ? name : "(none)";
    return SSL_TLSEXT_ERR_OK;
  }

  TlsPeer(const std::string& cert, const std::string& key)
      : owned(make(cert, key, this), SSL_CTX_free), ctx(owned.get()), peer([this](int fd) {
          SSL* s = SSL_new(ctx);
          SSL_set_fd(s, fd);
          if (SSL_accept(s) == 1) {
            char buf[4096];
            SSL_read(s, buf, sizeof buf);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntls ok";
            SSL_write(s, reply.data(), static_cast<int>(reply.size()));
          }
          SSL_free(s);
        }) {}

  static SSL_CTX* make(const std::string& cert, const std::string& key, TlsPeer* self) {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(c, cert.c_str());
    SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_tlsext_servername_callback(c, on_sni);
    SSL_CTX_set_tlsext_servername_arg(c, self);
    return c;
  }
};

net::Response fetch(const std::string& url, const std::string& ca) {
  net::Request r;
  r.url = url;
  r.ca_file = ca;
  r.timeout = 5;
  // Names resolve to the peer on loopback; nothing leaves the machine.
  r.resolver = [](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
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
  const Case cases[] = {
      {"wrong name", "srv.pem", "srv.key", "other.test", "certificate verify failed"},
      {"untrusted self-signed", "self.pem", "self.key", "velkor.test",
       "certificate verify failed (self-signed certificate)"},
      {"ip literal without an IP entry", "srv.pem", "srv.key", "127.0.0.1",
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    }
  }
}
