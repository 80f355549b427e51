#pragma once
// What the goal-step tests share: a small project with its tree, summaries and goal record, and
// the golden prompts.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/goal_steps/step_project.hpp"

namespace velkor::testing {

// The golden file's text; with VELKOR_UPDATE_GOLDEN set the file is written from `actual` first.
inline std::string golden_prompt(std::string_view name, const std::string& actual) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  const std::filesystem::path path = std::filesystem::path(source ? source : ".") /
                                     "tests/velkor/golden/goal_steps" /
                                     (std::string(name) + ".txt");
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr)
    std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each of `lines` appears in `text`, in this order.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found + line.size();
  }
}

}  // namespace velkor::testing
