// Atomic replacement of small files that must never be left half-written (settings, tokens).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/misc/misc.hpp"

namespace velkor::platform::misc {
namespace {

// The file a chain of links ends at; the path itself when it is no link.
std::string final_target(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    fs::path next = fs::read_symlink(p, ec);
    if (ec) throw runtime::FileError(ec.value(), p.string());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  throw runtime::FileError(ELOOP, path);
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += chars[gen() % 36];
  return s;
}

}  // namespace

void atomic_write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  namespace fs = std::filesystem;
  const std::string target = final_target(path);
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + fs::path(target).filename().string() + ".tmp-" + random_suffix())).string();
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw runtime::FileError(errno, target);
  }
  if (fd < 0) throw runtime::FileError(EEXIST, tmp);
  auto fail = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, what);
  };
  // The umask may have narrowed the mode further; widen nothing beyond `mode`.
  if (::fchmod(fd, mode) != 0) fail(errno, tmp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, target);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, target);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, target);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, target);
  }
  // The rename has taken effect; syncing the directory only makes it durable sooner.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace velkor::platform::misc
