#pragma once
// What the goal-step tests share: a small project with its tree, summaries and goal record, and
// the golden prompts.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.hpp"
#include "velkor/goal_steps/step_project.hpp"

namespace velkor::testing {

// The golden prompt's text (see golden_text).
inline std::string golden_prompt(std::string_view name, const std::string& actual) {
  return golden_text("goal_steps", std::string(name) + ".txt", actual);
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
