/*
 * Checks the texts that patch_file returns and the bytes it leaves in the project. One test drives
 * a table of contents, arguments and outcomes through a single file; the other takes a checkpoint
 * first and then follows one file through a failed patch and two successful ones. The tool reports
 * failures as returned text, so each expectation compares a whole message.
 */
#include "velkor/ai/tools/patch_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_tools.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

using velkor::ai::tools::patch_file::Json;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::patch_file;

TEST(PatchFile, TheOccurrenceTable) {
  ToolProject p;
  struct Case {
    std::string content, old_s, new_s;
    // Passed as expected_replacements. Null means exactly one match is required: "x x x" with null
    // is refused with a count of 3, while the same text with 3 becomes "y y y".
    Json expected;
    std::string text, after;
  };
  const std::string f = "'f.txt'";
  // Matching sees line ends as "\n", so an old_string holding "\r\n" is not found and the file
  // keeps its bytes, while a successful patch writes "a\r\nb\r\n" back as "a\nc\n". An empty
  // old_string matches before each code point and at the end: "ab" has 3 places, and the two-byte
  // \xc3\xa9 has 2. Matches do not overlap, so "aaaa" holds "aa" twice, and 2.0 passes as an
  // integer.
  const std::vector<Case> cases = {
      {"a x b", "x", "y", nullptr, "Successfully performed 1 replacements in " + f + ".", "a y b"},
      {"x x x", "x", "y", nullptr,
       "Error: Found 3 occurrences of `old_string` in " + f +
           ", but expected 1. Please provide a more specific `old_string` to ensure a unique "
           "match, or specify `expected_replacements`.",
       "x x x"},
      {"x x x", "x", "y", 3, "Successfully performed 3 replacements in " + f + ".", "y y y"},
      {"abc", "x", "y", 1,
       "Error: Found 0 occurrences of `old_string` in " + f +
           ", but `expected_replacements` was set to 1. No changes made.",
       "abc"},
      {"abc", "x", "y", 0, "Error: `old_string` not found in " + f + ". No changes made.", "abc"},
      {"x x", "x", "y", 0,
       "Error: Found 2 occurrences of `old_string` in " + f +
           ", but `expected_replacements` was set to 0. No changes made.",
       "x x"},
      {"abc", "x", "y", nullptr, "Error: `old_string` not found in " + f + ". No changes made.",
       "abc"},
      {"same", "same", "same", nullptr, "Successfully performed 1 replacements in " + f + ".",
       "same"},
      {"a\r\nb", "a\r\nb", "z", nullptr,
       "Error: `old_string` not found in " + f + ". No changes made.", "a\r\nb"},
      {"a\r\nb\r\n", "b", "c", nullptr, "Successfully performed 1 replacements in " + f + ".",
       "a\nc\n"},
      {"", "", "new", nullptr, "Successfully performed 1 replacements in " + f + ".", "new"},
      {"\xc3\xa9", "", "-", 2, "Successfully performed 2 replacements in " + f + ".", "-\xc3\xa9-"},
      {"ab", "", "-", 3, "Successfully performed 3 replacements in " + f + ".", "-a-b-"},
      {"aaaa", "aa", "a", 2.0, "Successfully performed 2 replacements in " + f + ".", "aa"},
      {"x", "x", "y", "2",
       "An error occurred during patch_file in " + f +
           ": argument 'expected_replacements' must be an integer or null, not str",
       "x"},
      {"x", "x", "y", true,
       "An error occurred during patch_file in " + f +
           ": argument 'expected_replacements' must be an integer or null, not bool",
       "x"},
      {"ok\xff", "ok", "no", nullptr,
       "An error occurred during patch_file in " + f +
           ": 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte",
       "ok\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.old_s);
    // Rewriting the file for each row keeps one row's result from becoming the next row's input.
    p.write("f.txt", c.content);
    EXPECT_EQ(patch_file("f.txt", c.old_s, c.new_s, c.expected), c.text);
    EXPECT_EQ(p.read("f.txt"), c.after);
  }
}

TEST(PatchFile, CheckpointFirstThenNotFoundAndRecords) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("a.txt", "one");
  // A folder gets the same answer as a missing path.
  std::filesystem::create_directory(p.project.root() / "d");
  EXPECT_EQ(patch_file("missing.txt", "a", "b"), "Error: File not found at 'missing.txt'");
  EXPECT_EQ(patch_file("d", "a", "b"), "Error: File not found at 'd'");
  EXPECT_EQ(patch_file("a.txt", "zzz", "b"),
            "Error: `old_string` not found in 'a.txt'. No changes made.");
  // The prior version went to the checkpoint although nothing changed.
  EXPECT_EQ(velkor::testing::TempProject::read(p.copy_of(id, "a.txt")), "one");
  EXPECT_EQ(patch_file("a.txt", "one", "two"), "Successfully performed 1 replacements in 'a.txt'.");
  // The second spelling reaches the same file, while the message repeats the path as the caller
  // gave it.
  EXPECT_EQ(patch_file("./a.txt", "two", "three"),
            "Successfully performed 1 replacements in './a.txt'.");
  // One file however it is spelt.
  EXPECT_EQ(p.record->modified_files(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(patch_file(".git/config", "a", "b"),
            "An error occurred during patch_file in '.git/config': Path '.git/config' lies inside "
            ".git/ or .velkor/, where the tools do not change files.");
}

}  // namespace
