#pragma once
// What the goal-step tests share: a small project with its tree, summaries and goal record, and
// the golden prompts.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.hpp"
#include "support/text_checks.hpp"
#include "velkor/goal/step_project.hpp"

namespace velkor::testing {

// The golden prompt's text (see golden_text).
inline std::string golden_prompt(std::string_view name, const std::string& actual) {
  return golden_text("goal_steps/" + std::string(name) + ".txt", actual);
}

}  // namespace velkor::testing
