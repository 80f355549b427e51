// The build repair prompt and its context block.
#include "velkor/checks/build_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velkor/checks/build_lint_test_support.hpp"

namespace {

namespace bc = velkor::build_check;
namespace utils = velkor::utils;
using velkor::testing::count_of;
using velkor::testing::golden_prompt;

// Builds the repair prompt from hand-made shell results, without running a command or asking a
// model. The helper fills a result with a fixed command, and the table pairs each result with a
// golden file and the JSON block expected between the fences. Every prompt is compared whole with
// its golden, then piece by piece, so that a failure also names the part that changed.
utils::ShellResult result(std::string out, std::string err, std::optional<int> rc) {
  utils::ShellResult r;
  r.command = "sh t.sh";
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  r.returncode = rc;
  return r;
}

TEST(BuildPrompt, Table) {
  struct Row {
    const char* golden;
    utils::ShellResult result;
    std::string block;  // the JSON between the fences
  };
  // The rows cover what the JSON has to escape. The explicit length 10 keeps the bytes after the
  // embedded NUL, which a plain C string would drop. The four-byte emoji becomes the surrogate
  // pair d83d de00, and a missing return code becomes null rather than 0.
  const Row rows[] = {
      {"build_cafe.txt", result("FAIL: caf\xc3\xa9\n", "", 1),
       "{\n"
       "  \"command\": \"sh t.sh\",\n"
       "  \"stdout\": \"FAIL: caf\\u00e9\\n\",\n"
       "  \"stderr\": \"\",\n"
       "  \"returncode\": 1,\n"
       "  \"error\": false,\n"
       "  \"timed_out\": false\n"
       "}"},
      {"build_controls.txt", result(std::string("a\0b\x1b[31m\t\x7f", 10), "\xf0\x9f\x98\x80", -9),
       "{\n"
       "  \"command\": \"sh t.sh\",\n"
       "  \"stdout\": \"a\\u0000b\\u001b[31m\\t\\u007f\",\n"
       "  \"stderr\": \"\\ud83d\\ude00\",\n"
       "  \"returncode\": -9,\n"
       "  \"error\": false,\n"
       "  \"timed_out\": false\n"
       "}"},
      {"build_no_returncode.txt", result("", "", std::nullopt),
       "{\n"
       "  \"command\": \"sh t.sh\",\n"
       "  \"stdout\": \"\",\n"
       "  \"stderr\": \"\",\n"
       "  \"returncode\": null,\n"
       "  \"error\": false,\n"
       "  \"timed_out\": false\n"
       "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    const std::string prompt = bc::build_prompt("sh t.sh", row.result);
    // A missing golden reads as an empty string, so it fails here instead of passing unnoticed.
    EXPECT_EQ(prompt, golden_prompt(row.golden));
    EXPECT_TRUE(prompt.starts_with("\n# Task\n"));
    EXPECT_NE(prompt.find("\n\nIterate over the following steps strictly a maximum of 5 times:\n"
                          "    1) "),
              std::string::npos);
    // Step 1 is matched above together with its lead sentence; these four must each appear exactly
    // once.
    for (const char* step : {"\n    2) ", "\n    3) ", "\n    4) ", "\n    5) "})
      EXPECT_EQ(count_of(prompt, step), 1u) << step;
    EXPECT_NE(prompt.find("*Do not*"), std::string::npos);
    EXPECT_NE(prompt.find("\n\nBuild command: `sh t.sh`\n\nImportant restrictions:\n- "),
              std::string::npos);
    EXPECT_NE(prompt.find("\n\nAvailable tools:\n"
                          "- `view_file`: To read the contents of files.\n"
                          "- `patch_file`: To edit a file.\n"
                          "- `pattern_replace`: To make regex based replacements in a file.\n"
                          "- `open_shell`: To execute shell commands.\n"
                          "\n# Context\n"
                          "The previous build run produced the following output:\n"
                          "```json\n" +
                          row.block + "\n```\n\n# Output\n- "),
              std::string::npos);
    EXPECT_NE(prompt.find("\"SUCCESS\""), std::string::npos);
    EXPECT_NE(prompt.find("(<150 chars)"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with(".\n"));
    // The attempt limit, three times; the prompt holds only ASCII.
    EXPECT_EQ(count_of(prompt, " 5 "), 3u);
    // Bytes are read as unsigned, or non-ASCII ones could compare as negative and pass.
    for (const unsigned char c : prompt) EXPECT_LT(c, 0x80);
  }
}

}  // namespace
