#pragma once
// What the tests of the test, lint and build modules share: the small projects and the golden
// prompts in the tree.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::testing {

inline std::filesystem::path source_dir() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  return source ? source : ".";
}

// A golden prompt of tests/velkor/golden/build_lint_test/ ("" when missing).
inline std::string golden_prompt(const std::string& name) {
  std::ifstream in(source_dir() / "tests/velkor/golden/build_lint_test" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The export of FailedTestList as the reply-schema goldens hold it.
inline std::string failed_test_list_golden() {
  std::ifstream in(source_dir() / "tests/velkor/golden/reply_schemas/FailedTestList.json",
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies a project of tests/velkor/fixtures/build_lint_test/ into `to`.
inline void copy_fixture(const std::string& name, const std::filesystem::path& to) {
  std::filesystem::copy(
      source_dir() / "tests/velkor/fixtures/build_lint_test" / name, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// How often `needle` occurs in `hay`.
inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each piece occurs in `text`, in this order, without overlapping.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    const auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
    at = found + piece.size();
  }
}

}  // namespace velkor::testing
