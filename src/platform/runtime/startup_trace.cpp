#include "platform/runtime/startup_trace.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velkor::platform::runtime::startup_trace {
namespace {

constexpr int MOMENTS = 3;
std::atomic<std::int64_t> seen[MOMENTS];  // nanoseconds; 0 until reached

std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int format_moment(char* out, std::size_t size, const char* name, std::int64_t ns) noexcept {
  if (ns == 0) return std::snprintf(out, size, "%s=-", name);
  return std::snprintf(out, size, "%s=%lld.%09lld", name,
                       static_cast<long long>(ns / 1'000'000'000),
                       static_cast<long long>(ns % 1'000'000'000));
}

// Nothing is reported when the file cannot be written: the screen is being drawn, and the bench
// that asked for the line says when it is missing.
void write_line() noexcept {
  const char* path = std::getenv("VELKOR_STARTUP_TRACE");
  if (path == nullptr || *path == '\0') return;
  static constexpr const char* NAMES[MOMENTS] = {"main", "first_write", "frame_end"};
  char line[160];
  std::size_t used = 0;
  for (int i = 0; i < MOMENTS; ++i) {
    if (i > 0) line[used++] = ' ';
    const int n = format_moment(line + used, sizeof line - used - 2, NAMES[i],
                                seen[i].load(std::memory_order_relaxed));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line - used - 2) return;
    used += static_cast<std::size_t>(n);
  }
  line[used++] = '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  // One write: a line of this size lands whole in a file opened for appending.
  while (::write(fd, line, used) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void note(Moment moment) noexcept {
  const int i = static_cast<int>(moment);
  std::int64_t expected = 0;
  if (!seen[i].compare_exchange_strong(expected, now_ns(), std::memory_order_relaxed)) return;
  if (moment == Moment::FRAME_END) write_line();
}

}  // namespace velkor::platform::runtime::startup_trace
