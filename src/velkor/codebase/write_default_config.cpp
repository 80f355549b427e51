#include "velkor/codebase/write_default_config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/runtime/errors.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::write_default_config {

using platform::runtime::FileError;

namespace {

std::string temp_name(const std::string& dir) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    throw FileError(errno, dir);
  }
  static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = dir + "/.config.json.";
  for (int i = 0; i < 12; ++i, bits /= digits.size()) name += digits[bits % digits.size()];
  return name + ".tmp";
}

// A new file with a unique name; 0666 before the umask, so the result has the usual mode.
int create_temp(const std::string& dir, std::string& name) {
  for (int attempt = 0;; ++attempt) {
    name = temp_name(dir);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 16) throw FileError(errno, name);
  }
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, dir);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw FileError(err, dir);
}

// Publishes `from` at `to` without replacing anything: false when `to` appeared meanwhile.
bool publish_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw FileError(errno, to);
  // File systems without RENAME_NOREPLACE: link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw FileError(errno, to);
  }
  ::unlink(from.c_str());
  return true;
}

// Writes `content` whole to a new file at `path`; false when something exists there by then.
bool create_whole(const std::string& dir, const std::string& path, std::string_view content) {
  std::string temp;
  int fd = create_temp(dir, temp);
  try {
    write_all(fd, content, path);
    if (::fsync(fd) != 0) throw FileError(errno, path);
    const int rc = ::close(fd);
    fd = -1;  // closed even when close reports an error
    if (rc != 0) throw FileError(errno, path);
    if (!publish_no_replace(temp, path)) {
      ::unlink(temp.c_str());
      return false;
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  sync_dir(dir);
  return true;
}

}  // namespace

void detail::write_default_config(env::App& app, const nlohmann::ordered_json& content) {
  const std::string dir(env::VELKOR_DIR);
  const std::string path = dir + "/" + std::string(env::PROJECT_CONFIG_FILE);
  env::make_dirs(dir);
  // lstat: a dangling link counts as existing and is never written through.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return;
  if (errno != ENOENT) throw FileError(errno, path);
  if (!create_whole(dir, path, utils::project_config_text(content))) return;
  app.print("\nCreated " + path, "green");
}

void write_default_config(env::App& app) {
  detail::write_default_config(app, default_config::DEFAULT_PROJECT_CONFIG());
}

}  // namespace velkor::write_default_config
