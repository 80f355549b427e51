#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/net/http.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {

namespace net = platform::net;
namespace process = platform::process;
namespace runtime = platform::runtime;

namespace {

// Runs argv and waits; true for exit status 0. A command that cannot be started counts as a
// browser that is not there.
bool run_and_wait(std::vector<std::string> args) {
  if (args.empty()) return false;
  try {
    return process::run_detached(std::move(args)) == 0;
  } catch (const runtime::FileError&) {
    return false;
  }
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

// Each command of $BROWSER, then xdg-open when a display is there.
bool launch(std::string_view url) {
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

}  // namespace

bool open_browser(std::string_view url) {
  // The address often comes from a service: a browser gets only what could be shown as a link.
  if (!net::is_browser_safe_url(url)) return false;
  return launch(url);
}

bool open_browser_file(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.empty() || p[0] != '/') return false;
  std::string url = "file://";
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : p) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
    if (std::isalnum(b) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += HEX[b >> 4];
      url += HEX[b & 15];
    }
  }
  return launch(url);
}

}  // namespace velkor::platform::misc
