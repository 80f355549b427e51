// The line writer of the plain transcript: a thread of its own writes what the loop hands it.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/app/velkor.hpp"

namespace velkor::velkor::detail {

namespace logging = platform::runtime::logging;

struct LineWriter::State {
  int fd;
  std::mutex mutex;
  std::condition_variable ready;    // lines wait, or the writer is to stop
  std::condition_variable drained;  // room again below LIMIT
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  bool closing = false;
  bool broken = false;
  std::thread thread;

  // False once the descriptor refuses (a closed pipe, a full disk): nothing more is written.
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking descriptor from whoever started us: wait until it takes more.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      logging::warning("The transcript on standard output stopped: {}",
                       n < 0 ? platform::runtime::errno_text(errno) : std::string("no progress"));
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      ready.wait(lock, [this] { return closing || !pending.empty(); });
      if (pending.empty()) return;  // closing, and everything is out
      // Every waiting line in one write.
      std::string batch;
      for (auto& line : pending) batch += line;
      pending.clear();
      pending_bytes = 0;
      drained.notify_all();
      lock.unlock();
      const bool ok = broken || write_all(batch);
      lock.lock();
      if (!ok) {
        broken = true;
        pending.clear();
        pending_bytes = 0;
        drained.notify_all();
      }
    }
  }
};

LineWriter::LineWriter(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LineWriter::~LineWriter() {
  close();
}

void LineWriter::write_line(std::string line) {
  State& s = *state_;
  line += '\n';
  std::unique_lock lock(s.mutex);
  if (s.broken || s.closing) return;
  s.drained.wait(lock, [&] { return s.broken || s.pending_bytes < LIMIT; });
  if (s.broken) return;
  s.pending_bytes += line.size();
  s.pending.push_back(std::move(line));
  s.ready.notify_one();
}

void LineWriter::close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
  }
  s.ready.notify_one();
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace velkor::velkor::detail
