#pragma once
// Whether a stopped process, or a whole stopped process group, is gone. Both poll for about a
// second, since members that are stopped stay zombies until their reaper collects them.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace velkor::testing {

namespace detail {

// The state letter and the process group of a /proc/<pid>/stat line; false when unreadable.
inline bool read_stat(const std::string& pid, char& state, long& pgrp) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  state = line[close + 2];
  // After the state: ppid, then pgrp.
  char* rest = nullptr;
  const char* p = line.c_str() + close + 3;
  std::strtol(p, &rest, 10);  // ppid
  pgrp = std::strtol(rest, nullptr, 10);
  return true;
}

// True when no process of the group is alive (every member left is a zombie).
inline bool group_has_only_zombies(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool only_zombies = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (read_stat(name, state, pgrp) && pgrp == pgid && state != 'Z') {
      only_zombies = false;
      break;
    }
  }
  ::closedir(dir);
  return only_zombies;
}

}  // namespace detail

// Dead: no such process, or a zombie that only its reaper has not collected yet.
inline bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    char state = 0;
    long pgrp = 0;
    if (detail::read_stat(std::to_string(pid), state, pgrp) && state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The whole group is dead: kill(-pgid, 0) finds nobody, or only zombies are left of it.
inline bool group_gone(pid_t pgid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (detail::group_has_only_zombies(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace velkor::testing
