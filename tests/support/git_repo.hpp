#pragma once
// Real git repositories for tests: `git init -b main` in a folder, with its own identity, and an
// environment in which nothing outside the test's folders can take part (no global or system
// configuration, no repository above the test's root, no GIT_DIR and friends from a git hook).

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velkor::testing {

// Makes git ignore everything outside `ceiling`: repositories go in folders below it.
inline void isolate_git(const std::filesystem::path& ceiling) {
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ::unsetenv("GIT_INDEX_FILE");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", ceiling.c_str(), 1);
}

// The output of a /bin/sh command line run in `dir` (stdout only); throws when it fails and
// `check` is set.
inline std::string shell_in(const std::filesystem::path& dir, const std::string& command,
                            bool check = true, int* status = nullptr) {
  const std::string line = "cd '" + dir.string() + "' && { " + command + "; } 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  const int code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status != nullptr) *status = code;
  if (check && code != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// `git init -b main` in `dir` (created when missing) with a local identity.
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  shell_in(dir,
           "git init -q -b main && git config user.name 'Test User' && "
           "git config user.email test@example.com && git config commit.gpgsign false");
}

// The paths staged against HEAD (or against the empty tree on an unborn branch), one a line.
inline std::string staged(const std::filesystem::path& dir) {
  return shell_in(dir, "git diff --cached --name-only --no-renames");
}

}  // namespace velkor::testing
