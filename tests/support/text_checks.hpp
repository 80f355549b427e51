#pragma once
// Checks on produced texts that several test modules make: pieces in order, and counts.

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::testing {

// How often `needle` occurs in `hay` (overlapping occurrences counted).
inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each of `pieces` appears in `text`, in this order, without overlapping.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    const std::size_t found = text.find(piece, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
    if (found != std::string::npos) at = found + piece.size();
  }
}

}  // namespace velkor::testing
