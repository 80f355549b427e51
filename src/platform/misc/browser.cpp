#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/net/http.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace velkor::platform::misc {

namespace net = platform::net;

namespace {

// Runs argv with the standard streams on /dev/null and waits; true for exit status 0. A command
// that cannot be started counts as a browser that is not there.
bool run_and_wait(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> command_line(const std::string& entry, std::string_view url) {
  std::vector<std::string> words;
  try {
    words = text::shell_split(entry);
  } catch (const std::exception&) {
    return {};
  }
  if (entry.find("%s") != std::string::npos) {
    for (auto& w : words) w = text::replace(w, "%s", url);
  } else {
    words.emplace_back(url);
  }
  return words;
}

}  // namespace

bool open_browser(std::string_view url) {
  // The address often comes from a service: a browser gets only what could be shown as a link.
  if (!net::is_browser_safe_url(url)) return false;
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser) {
    for (const auto& entry : text::split(browser, ":")) {
      if (text::strip(entry).empty()) continue;
      if (run_and_wait(command_line(entry, url))) return true;
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display != nullptr && *display) || (wayland != nullptr && *wayland)) {
    const std::vector<std::string> xdg{"xdg-open", std::string(url)};
    if (run_and_wait(xdg)) return true;
  }
  return false;
}

}  // namespace velkor::platform::misc
