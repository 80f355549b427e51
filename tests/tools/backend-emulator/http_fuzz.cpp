// Fuzz entry of the HTTP layer: the first byte picks the side, the rest is what arrives on the
// wire. Even: the bytes are the reply a peer sends to the client's reader. Odd: they are a request
// sent to the backend emulator. Either must end in a response or an error of the layer's kinds
// (or a close), never in a crash, a hang or a sanitizer report.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net/http.hpp"
#include "platform/net/raw_socket.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/backend-emulator/emulator.hpp"

namespace {

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace emu = velkor::tools::backend_emulator;
using velkor::testing::send_all;

constexpr int WAIT_MS = 2000;

// Reads until the peer closes, or nothing comes for WAIT_MS; stops at the end of a request head
// when head_only is set.
void read_until_quiet(int fd, bool head_only) {
  std::string seen;
  char buf[4096];
  for (;;) {
    if (!velkor::testing::wait_readable(fd, WAIT_MS)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (head_only) {
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("\r\n\r\n") != std::string::npos) return;
    }
  }
}

// One listening socket on 127.0.0.1 for the whole run; each input is one connection.
class ReplyPeer {
 public:
  ReplyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      __builtin_trap();
    }
    port_ = ntohs(a.sin_port);
  }
  ~ReplyPeer() { ::close(fd_); }
  ReplyPeer(const ReplyPeer&) = delete;
  ReplyPeer& operator=(const ReplyPeer&) = delete;

  // Accepts one connection, reads the request head, answers with reply and closes.
  void serve_once(std::string_view reply) const {
    if (!velkor::testing::wait_readable(fd_, WAIT_MS)) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    read_until_quiet(conn, true);
    send_all(conn, reply);
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

rt::Async<void> fetch(std::uint16_t port) {
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/fuzz?key=x";
  req.timeout = WAIT_MS / 1000.0;
  req.raise_for_status = false;
  req.max_body = 1024 * 1024;
  try {
    net::Response r = co_await net::request(std::move(req));
    // Decoding the body is part of reading a reply.
    (void)r.text();
    try {
      (void)r.json();
    } catch (const rt::ValueError&) {
    }
  } catch (const rt::RequestError&) {
  } catch (const rt::ValueError&) {
  }
}

void reply_to_client(std::string_view reply) {
  static const ReplyPeer peer;
  std::thread server([&] { peer.serve_once(reply); });
  rt::run_until_complete(fetch(peer.port()));
  server.join();
}

void request_to_emulator(std::string_view request) {
  static const std::unique_ptr<emu::Emulator> emulator = [] {
    auto e = std::make_unique<emu::Emulator>();
    e->start();
    return e;
  }();
  // Each input starts from the same state, so a finding replays alone.
  emulator->reset();
  int fd = velkor::testing::connect_to(emulator->port());
  if (fd < 0) __builtin_trap();
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  read_until_quiet(fd, false);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    reply_to_client(bytes);
  } else {
    request_to_emulator(bytes);
  }
  return 0;
}
