#include "velkor/checks/check_runs.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace velkor::check_runs {

std::string last_lines(const utils::ShellResult& result) {
  constexpr std::size_t LINES = 5;
  constexpr std::int64_t WIDTH = 300;
  const bool quiet = platform::text::strip(result.stderr_text).empty();
  std::vector<std::string> kept;
  for (const auto& line :
       platform::text::splitlines(quiet ? result.stdout_text : result.stderr_text))
    if (!platform::text::strip(line).empty()) kept.push_back(line);
  if (kept.empty()) {
    return "the build exited with status " +
           (result.returncode ? std::to_string(*result.returncode) : std::string("unknown")) +
           " and printed nothing.";
  }
  const std::size_t from = kept.size() > LINES ? kept.size() - LINES : 0;
  std::string out = "the build's last lines:";
  for (std::size_t i = from; i < kept.size(); ++i) {
    std::string line = platform::text::rstrip(kept[i]);
    if (static_cast<std::int64_t>(platform::text::length(line)) > WIDTH)
      line = platform::text::slice(line, 0, WIDTH) + "...";
    out += "\n  " + line;
  }
  return out;
}

}  // namespace velkor::check_runs
