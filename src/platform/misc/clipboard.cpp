// The clipboard through the tools a desktop or tmux offers; never through a shell.

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/logging.hpp"

namespace velkor::platform::misc {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

runtime::Async<std::optional<std::string>> clipboard_paste() {
  std::vector<std::vector<std::string>> sources;
  if (env_set("WAYLAND_DISPLAY")) sources.push_back({"wl-paste", "--no-newline"});
  if (env_set("DISPLAY")) {
    sources.push_back({"xclip", "-o", "-selection", "clipboard"});
    sources.push_back({"xsel", "-ob"});
  }
  if (env_set("TMUX")) sources.push_back({"tmux", "show-buffer"});
  for (auto& argv : sources) {
    process::RunOptions options;
    options.timeout = 1.0;
    bool failed = false;
    process::RunResult result;
    try {
      result = co_await process::run(argv, options);
    } catch (const std::exception& e) {
      // A tool that is missing or cannot start: the next source may still answer.
      runtime::logging::debug("Clipboard source {} failed: {}", argv[0], e.what());
      failed = true;
    }
    if (failed || result.timed_out || result.returncode != 0) continue;
    co_return result.stdout_text;
  }
  co_return std::nullopt;
}

}  // namespace velkor::platform::misc
