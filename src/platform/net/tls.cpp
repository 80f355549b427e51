// TLS for the client: the system trust store, peer verification, host-name and IP checks, SNI.
// Asio checks nothing by default; without this any peer could take every token.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include <boost/asio/ssl.hpp>

#include "platform/net/detail/tls.hpp"

namespace velkor::platform::net::detail {

namespace ssl = boost::asio::ssl;
using runtime::RequestError;

namespace {

std::shared_ptr<ssl::context> make_context(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    // Honours SSL_CERT_FILE and SSL_CERT_DIR.
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec)
    throw RequestError(RequestError::Kind::TLS, "cannot load the TLS trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

// The returned reference is borrowed, and holder is what keeps it valid. With a ca_file, each call
// builds a new context that holder alone owns, so resetting holder destroys it. Without one,
// callers share a single context that is built on first use.
ssl::context& tls_context(const std::string& ca_file, std::shared_ptr<ssl::context>& holder) {
  if (!ca_file.empty()) {
    holder = make_context(ca_file);
    return *holder;
  }
  static std::once_flag once;
  static std::shared_ptr<ssl::context> shared;
  // If make_context throws, call_once leaves the flag unset, so the next call tries to load the
  // store again.
  std::call_once(once, [] { shared = make_context(""); });
  holder = shared;
  return *shared;
}

void prepare_tls(void* native_ssl, const Url& url) {
  auto* s = static_cast<SSL*>(native_ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  // A pattern such as f*.example.com is refused, while *.example.com still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses and names are matched against different certificate entries, so each needs its own
  // setter. The length 0 makes OpenSSL measure the string itself.
  bool ok = url.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) == 1;
  // SNI carries names only (RFC 6066 section 3).
  if (ok && !url.ip_literal) ok = SSL_set_tlsext_host_name(s, url.host.c_str()) == 1;
  if (!ok) throw RequestError(RequestError::Kind::TLS, "cannot set up TLS for " + url.endpoint());
  SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
}

std::string tls_failure_text(const boost::system::error_code& ec, void* native_ssl) {
  std::string text;
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    // Null for a code OpenSSL has no text for, hence the fallback.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text = reason ? reason : ec.message();
  } else {
    text = ec.message();
  }
  auto* s = static_cast<SSL*>(native_ssl);
  if (s) {
    // The error alone says only that verification failed; the verify result adds the cause, for
    // example " (certificate has expired)".
    long v = SSL_get_verify_result(s);
    if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
  }
  return text;
}

}  // namespace velkor::platform::net::detail
