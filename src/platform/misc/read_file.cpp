// Whole-file reads with Python's errors: the file's bytes, or FileError(errno, path).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/misc/misc.hpp"

namespace velkor::platform::misc {

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw runtime::FileError(errno, path);
  auto fail = [&](int err) {
    ::close(fd);
    throw runtime::FileError(err, path);
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail(errno);
  // open() succeeds on a directory; Python refuses it at once, and so do we.
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  std::string out;
  // The size is a hint only: files under /proc report 0, and a file may grow while we read.
  std::size_t want =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  out.resize(want + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() < 4096 ? 4096 : out.size() * 2);
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

}  // namespace velkor::platform::misc
