#pragma once
// One HTTP exchange over a blocking socket to 127.0.0.1, byte for byte: for servers that run on
// threads of their own while the test's loop is not running.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace velkor::testing {

// Sends the request bytes to 127.0.0.1:port and returns the reply's status code (0: no reply, or
// nobody listening); the whole reply goes to reply_out.
inline int raw_status(int port, const std::string& request, std::string* reply_out = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply_out) *reply_out = reply;
  if (reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

}  // namespace velkor::testing
