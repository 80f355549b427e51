// Backend calls over HTTPS to a TLS peer on 127.0.0.1, with certificates that the openssl command
// makes at test time. The test CA is trusted through SSL_CERT_FILE, as the default verify paths
// read it; it is set before the first HTTPS request of this program.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/net/tls_peer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"

namespace fb = velkor::firebase;
namespace rt = velkor::platform::runtime;
namespace fs = std::filesystem;
using velkor::testing::Certs;
using velkor::testing::TlsPeer;

namespace {

// The shared test certificates (all for velkor.test), plus one for localhost signed by the same
// CA: the only name a backend address can reach the loopback peer by.
const Certs& certs() {
  static const Certs c = [] {
    Certs made(fs::path(std::getenv("HOME")) / "tls");
    std::ofstream(made.dir / "localhost.cnf") << "subjectAltName=DNS:localhost\n";
    const std::string cmd =
        "cd " + made.dir.string() +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout local.key"
        " -out local.csr -subj /CN=localhost >/dev/null 2>&1"
        " && openssl x509 -req -in local.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out local.pem -days 2 -extfile localhost.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return made;
  }();
  return c;
}

class FirebaseTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SSL_CERT_FILE", certs().path("ca.pem").c_str(), 1);
    unsigned char pk[crypto_box_PUBLICKEYBYTES];
    unsigned char sk[crypto_box_SECRETKEYBYTES];
    ASSERT_GE(sodium_init(), 0);
    crypto_box_keypair(pk, sk);
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    ::setenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", b64, 1);
    velkor::env::detail::reload_backend_settings();
  }
  static void TearDownTestSuite() {
    ::unsetenv("VELKOR_FUNCTIONS_BASE_URL");
    velkor::firebase_config::detail::reload();
  }
  // A sealed backend call to the peer, addressed as https://localhost:<port>.
  static void call(const TlsPeer& peer) {
    const std::string base = "https://localhost:" + std::to_string(peer.peer.port()) + "/functions";
    ::setenv("VELKOR_FUNCTIONS_BASE_URL", base.c_str(), 1);
    velkor::firebase_config::detail::reload();
    rt::run_until_complete(fb::trigger_function("sync_emails", fb::Json::object()));
  }
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped{app};
};

TEST_F(FirebaseTls, UntrustedCertificateOrWrongNameIsARequestError) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
  };
  for (const auto& c : {Case{"untrusted self-signed", "self.pem", "self.key"},
                        Case{"trusted, for another host name", "srv.pem", "srv.key"}}) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(certs().path(c.cert), certs().path(c.key));
    try {
      call(peer);
      ADD_FAILURE() << "accepted";
    } catch (const rt::RequestError& e) {
      EXPECT_EQ(e.request_kind(), rt::RequestError::Kind::TLS);
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos)
          << e.what();
    }
  }
}

// With a certificate for the name and the CA trusted, the exchange goes through: the peer's
// plain-text answer then fails as JSON, after TLS.
TEST_F(FirebaseTls, TrustedCertificateForTheNameGoesThrough) {
  TlsPeer peer(certs().path("local.pem"), certs().path("local.key"));
  EXPECT_THROW(call(peer), velkor::platform::text::JsonDecodeError);
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.sni, "localhost");
}

}  // namespace
