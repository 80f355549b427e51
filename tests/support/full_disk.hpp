#pragma once
// A full disk of a test's own: a child process in a mount namespace that nobody else sees, where
// one folder is a small tmpfs filled to its last page. No disk of the machine fills up.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velkor::testing {

// The child's exit status when the machine gives it no mount namespace (the test then skips).
inline constexpr int NO_PRIVATE_TMPFS = 77;

namespace detail {
inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
// A mount namespace of this process's own: directly with the rights for it, else inside a user
// namespace where this user is root.
inline bool own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}
}  // namespace detail

// Runs `body` in a child process whose `folder` (made if missing) is a 64 KiB tmpfs, the child's
// working directory, that `prepare` may fill with files before the rest of its space is taken.
// Returns the child's exit status: `body`'s result, or NO_PRIVATE_TMPFS.
inline int run_on_full_disk(const std::filesystem::path& folder,
                            const std::function<void()>& prepare,
                            const std::function<int()>& body) {
  std::filesystem::create_directories(folder);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!detail::own_mount_namespace() ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0 ||
        ::chdir(folder.c_str()) != 0) {
      ::_exit(NO_PRIVATE_TMPFS);
    }
    prepare();
    const int fd = ::open((folder / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    if (fd >= 0) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velkor::testing
