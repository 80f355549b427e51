#pragma once
// A TLS peer on 127.0.0.1 with certificates made by the openssl command: a test CA, a server
// certificate for velkor.test signed by it, and a self-signed one for the same name.
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/net/raw_socket.hpp"

namespace velkor::testing {

struct Certs {
  std::filesystem::path dir;
  explicit Certs(std::filesystem::path where) : dir(std::move(where)) {
    std::filesystem::create_directories(dir);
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
    cmd = "(" + cmd + ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// One TLS peer: answers every request with 200 "tls ok" and keeps the SNI name it saw.
struct TlsPeer {
  // Declared before the peer, so it goes after the peer's threads have ended.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned{nullptr, SSL_CTX_free};
  SSL_CTX* ctx;
  std::mutex mu;
  std::string sni = "(none)";
  ScriptedPeer peer;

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

}  // namespace velkor::testing
