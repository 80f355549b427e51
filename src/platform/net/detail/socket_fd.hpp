#pragma once
// Sockets that stay with this process: Asio opens and accepts without SOCK_CLOEXEC, so a program
// started from another thread in between would inherit the descriptor (a listening port included).

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace velkor::platform::net::detail {

// Opens `s` (a socket or an acceptor) for `protocol` with a close-on-exec descriptor.
template <class Socket, class Protocol>
void open_cloexec(Socket& s, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::asio::error::get_system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace velkor::platform::net::detail
