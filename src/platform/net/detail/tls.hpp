#pragma once
// Internal to platform/net: the client's TLS context and peer checks (only client.cpp and tls.cpp
// include this; it pulls in Asio SSL).

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/http.hpp"

namespace velkor::platform::net::detail {

// The process-wide client context (system trust store), made once; with a CA file, a context of
// its own for that request, kept alive by holder.
boost::asio::ssl::context& tls_context(const std::string& ca_file,
                                       std::shared_ptr<boost::asio::ssl::context>& holder);
// SNI for names (never for IP literals) and the name or IP the certificate must match.
void prepare_tls(void* native_ssl, const Url& url);
// "certificate verify failed (self-signed certificate)" and the like.
std::string tls_failure_text(const boost::system::error_code& ec, void* native_ssl);

}  // namespace velkor::platform::net::detail
