#pragma once
// Plain POSIX sockets for tests: a scripted TCP peer on 127.0.0.1 and a raw client, so the bytes on
// the wire are exactly what a test says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

// The fuzzers' timer signal (installed without SA_RESTART) can interrupt any of these calls, so
// each retries EINTR rather than taking it for a peer's close.
inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// poll for one descriptor, waiting again for what is left of timeout_ms after a signal.
inline int poll_one(int fd, short events, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }
}

// True once fd has data (or a close) to read within timeout_ms.
inline bool wait_readable(int fd, int timeout_ms) {
  return poll_one(fd, POLLIN, timeout_ms) > 0;
}

// Reads until the peer closes or timeout_ms passes without data.
inline std::string read_all(int fd, int timeout_ms = 2000) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd, timeout_ms)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one request head (up to the blank line) and as many body bytes as Content-Length says.
inline std::string read_request(int fd, int timeout_ms = 2000) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, timeout_ms) || ::recv(fd, &c, 1, 0) != 1) return out;
    out += c;
  }
  auto pos = out.find("Content-Length: ");
  if (pos != std::string::npos) {
    std::size_t len = std::stoul(out.substr(pos + 16));
    std::size_t have = out.size() - out.find("\r\n\r\n") - 4;
    while (have < len) {
      if (!wait_readable(fd, timeout_ms) || ::recv(fd, &c, 1, 0) != 1) break;
      out += c;
      ++have;
    }
  }
  return out;
}

// True when the peer has closed (reads EOF or reset) within timeout_ms.
inline bool peer_closed(int fd, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    if (wait_readable(fd, 20)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  // An interrupted connect goes on in the kernel: its outcome is the socket's error once it is
  // writable.
  int err = errno;
  if (err == EINTR && poll_one(fd, POLLOUT, 10000) > 0) {
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
  }
  ::close(fd);
  return -1;
}

// Accepts connections on 127.0.0.1 and runs `serve(fd)` for each on a thread of its own.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, fd] {
          serve_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(lfd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::function<void(int)> serve_;
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace velkor::testing
