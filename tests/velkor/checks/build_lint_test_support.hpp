#pragma once
// What the tests of the test, lint and build modules share: the small projects and the golden
// prompts in the tree.

#include <filesystem>
#include <string>

#include "support/golden.hpp"
#include "support/text_checks.hpp"

namespace velkor::testing {

// A golden prompt of tests/velkor/golden/build_lint_test/ ("" when missing).
inline std::string golden_prompt(const std::string& name) {
  return read_golden("build_lint_test/" + name);
}

// The export of FailedTestList as the reply-schema goldens hold it.
inline std::string failed_test_list_golden() {
  return read_golden("reply_schemas/FailedTestList.json");
}

// Copies a project of tests/velkor/fixtures/build_lint_test/ into `to`.
inline void copy_fixture(const std::string& name, const std::filesystem::path& to) {
  std::filesystem::copy(
      source_dir() / "tests/velkor/fixtures/build_lint_test" / name, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace velkor::testing
