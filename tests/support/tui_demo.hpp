#pragma once
// Where the terminal tests find the demo program, and a substring count for their output.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velkor::testing {

// VELKOR_TUI_DEMO when set, else velkor-tui-demo beside the running binary (the build's bin).
inline std::string tui_demo_path() {
  if (const char* p = std::getenv("VELKOR_TUI_DEMO")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velkor-tui-demo")
      .string();
}

// How often `needle` stands in `hay`, without overlaps.
inline int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (std::size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

}  // namespace velkor::testing
