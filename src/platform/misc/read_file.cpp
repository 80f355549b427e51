// Whole-file reads with Python's errors: the file's bytes, or FileError(errno, path).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/unique_fd.hpp"

namespace velkor::platform::misc {

std::string read_file(const std::string& path) {
  const runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw runtime::FileError(errno, path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw runtime::FileError(errno, path);
  // open() succeeds on a directory; Python refuses it at once, and so do we.
  if (S_ISDIR(st.st_mode)) throw runtime::FileError(EISDIR, path);
  // The size is a hint only: files under /proc report 0, and a file may grow while we read.
  return read_rest(fd.get(),
                   S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0,
                   path);
}

std::string read_rest(int fd, std::size_t size_hint, const std::string& shown) {
  std::string out;
  out.resize(size_hint + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() < 4096 ? 4096 : out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw runtime::FileError(errno, shown);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace velkor::platform::misc
