#pragma once
// A chain of folders below `top` whose full path passes what the system takes in one call
// (PATH_MAX, 4,096 bytes): LEVELS folders named NAME, 4,221 bytes below the top, with files at
// chosen levels. Made and removed one level at a time, relative to the folder above, since no
// call can name the bottom by its full path.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

class DeepChain {
 public:
  static inline const std::string NAME = std::string(200, 'd');
  static constexpr int LEVELS = 21;

  // `files`: (level, name) pairs, each file holding its name and a line feed; level 0 is `top`.
  DeepChain(std::filesystem::path top, const std::vector<std::pair<int, std::string>>& files)
      : top_(std::move(top)) {
    std::vector<int> fds{::open(top_.c_str(), O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < LEVELS && fds.back() >= 0; ++i) {
      ::mkdirat(fds.back(), NAME.c_str(), 0755);
      fds.push_back(::openat(fds.back(), NAME.c_str(), O_DIRECTORY | O_CLOEXEC));
    }
    bool made = fds.back() >= 0;
    for (const auto& [level, name] : files) {
      const int fd = made ? ::openat(fds.at(static_cast<std::size_t>(level)), name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                          : -1;
      const std::string line = name + "\n";
      made = made && fd >= 0 &&
             ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) ::close(fd);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (!made) throw std::runtime_error("could not make the folder chain");
  }
  ~DeepChain() {
    const int fd = ::open(top_.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    remove_at(fd, NAME);
    ::close(fd);
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // The first `levels` folders of the chain as a relative path.
  static std::string rel(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += (i ? "/" : "") + NAME;
    return out;
  }
  // The full path of the first folder of the chain below `top` that no call can name.
  static std::string first_too_long(const std::filesystem::path& top) {
    int levels = 1;
    while ((top / rel(levels)).string().size() < PATH_MAX && levels < LEVELS) ++levels;
    return (top / rel(levels)).string();
  }

 private:
  // Removes `name` in `dirfd` and everything below it, never by a full path.
  static void remove_at(int dirfd, const std::string& name) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
    const int fd = ::openat(dirfd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;
    const int listed = ::dup(fd);
    if (DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    } else if (listed >= 0) {
      ::close(listed);
    }
    for (const auto& n : names) remove_at(fd, n);
    ::close(fd);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }

  std::filesystem::path top_;
};

}  // namespace velkor::testing
