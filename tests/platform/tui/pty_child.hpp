#pragma once
// A program on a fresh pseudo-terminal as its controlling terminal, for the driver's integration
// tests and the latency tool. The parent keeps the slave open, so the master never reports EIO
// and the slave's attributes can be read at any time.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tui_test {

class PtyChild {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PtyChild(std::string path, std::vector<std::string> args = {}, int cols = 80,
                    int rows = 24) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty failed");
    tcgetattr(slave_, &saved);
    started = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      if (slave_ > 2) close(slave_);
      close(master_);
      setenv("LANG", "C.UTF-8", 1);
      std::vector<char*> argv{path.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }

  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads what is there, waiting up to `wait` for the first byte.
  void drain(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits until `needle` appears at or after `from` in the output; false on the time-out.
  bool wait_for(std::string_view needle, std::size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = Clock::now() + timeout;
    while (out.find(needle, from) == std::string::npos) {
      if (Clock::now() > end) return false;
      drain(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool send(std::string_view bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The wait status once the child ended (or stopped, with `stopped`); -1 on the time-out.
  int wait_status(bool stopped = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG | (stopped ? WUNTRACED : 0));
      if (r == pid_) {
        if (!WIFSTOPPED(st)) exited_ = true;
        drain(std::chrono::milliseconds(0));
        return st;
      }
      drain(std::chrono::milliseconds(20));
    }
    return -1;
  }

  termios attributes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  pid_t pid() const { return pid_; }
  int master() const { return master_; }

  std::string out;
  termios saved{};
  Clock::time_point started;

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tui_test
