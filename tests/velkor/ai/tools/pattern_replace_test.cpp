/*
 * Checks pattern_replace against Python's regular expression behaviour, down to counts, error
 * texts and positions, and checks what it leaves on disk. A table covers matching and templates;
 * the other tests cover the time limit, the log lines, undecodable bytes, wrong argument types,
 * the checkpoint copy and the goal record. Failures come back as text, so a row expects either a
 * count with new content or a message with the old content.
 */
#include "velkor/ai/tools/pattern_replace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_tools.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

using velkor::testing::app_tools::pattern_replace;
namespace detail = velkor::ai::tools::pattern_replace::detail;
using velkor::testing::LogCapture;
using velkor::testing::ToolProject;

TEST(PatternReplace, ResultsAndTexts) {
  ToolProject p;
  struct Case {
    std::string content, pattern, repl, text, after;
  };
  const std::string ok = "Successfully performed ";
  // A pattern without a match is a plain answer, not an error, and the file is not rewritten: the
  // "a\r\nb" row keeps its "\r".
  const std::string none = "No occurrences of the pattern were found in 'f.txt'. No changes made.";
  const std::string invalid = "Error: Invalid regular expression pattern: ";
  // Empty matches count as replacements. In "abxd", x* matches empty before a and before b, then
  // "x", then empty before d and at the end, which makes 5. In "a\nb\n", (?m)^ also matches after
  // the last newline, which makes 3. The \r pattern finds nothing because line ends are read as
  // "\n". A group that took no part, as in (a)|b on "b", expands to nothing.
  const std::vector<Case> cases = {
      {"banana", "a", "b", ok + "3 replacements in 'f.txt'.", "bbnbnb"},
      {"a\nb\n", "^", ">", ok + "1 replacements in 'f.txt'.", ">a\nb\n"},
      {"a\nb\n", "(?m)^", ">", ok + "3 replacements in 'f.txt'.", ">a\n>b\n>"},
      {"abc", "x", "y", none, "abc"},
      {"abc", "b", "\\g<0>", ok + "1 replacements in 'f.txt'.", "abc"},
      {"a\r\nb", "\\r", "R", none, "a\r\nb"},
      {"abc", "(b", "x", invalid + "missing closing parenthesis at position 2", "abc"},
      {"abc", "b", "\\1", invalid + "invalid group reference 1 at position 1", "abc"},
      {"abc", "zzz", "\\q", invalid + "bad escape \\q at position 0", "abc"},
      {"abc", "(?L)a", "x",
       invalid + "bad inline flags: cannot use 'L' flag with a str pattern at position 3", "abc"},
      // Python's re.subn, row by row.
      {"abxd", "x*", "-", ok + "5 replacements in 'f.txt'.", "-a-b--d-"},
      {"a\nb\n", "$", ">", ok + "2 replacements in 'f.txt'.", "a\nb>\n>"},
      {"a\n", "\\Z", ">", ok + "1 replacements in 'f.txt'.", "a\n>"},
      {"xxxa", "x{,2}", "-", ok + "4 replacements in 'f.txt'.", "---a-"},
      {"caf\u00e9", "\\u00e9", "e", ok + "1 replacements in 'f.txt'.", "cafe"},
      {"ab", "(a)|b", "[\\1]", ok + "2 replacements in 'f.txt'.", "[a][]"},
      {"na\u00efve \u6771\u4eac x_1", "\\w+", "\\g<0>!", ok + "3 replacements in 'f.txt'.",
       "na\u00efve! \u6771\u4eac! x_1!"},
      {"\u00e91", "(?a)\\w", "X", ok + "1 replacements in 'f.txt'.", "\u00e9X"},
      {"\u06634", "\\d", "#", ok + "2 replacements in 'f.txt'.", "##"},
      {"k=1", "(?P<w>\\w+)=(\\d+)", "\\2=\\g<w>", ok + "1 replacements in 'f.txt'.", "1=k"},
      {"a\nb", "a.b", "X", none, "a\nb"},
      {"a\nb", "(?s)a.b", "X", ok + "1 replacements in 'f.txt'.", "X"},
      {"\u00e9", "", "-", ok + "2 replacements in 'f.txt'.", "-\u00e9-"},
      {"abc", "b", "\\%", ok + "1 replacements in 'f.txt'.", "a\\%c"},
      // Template errors, also when nothing matches; positions count code points.
      {"abc", "zzz", "\\x41", invalid + "bad escape \\x at position 0", "abc"},
      {"abc", "zzz", "\\", invalid + "bad escape (end of pattern) at position 0", "abc"},
      {"abc", "\u00e9(b", "x", invalid + "missing closing parenthesis at position 3", "abc"},
      {std::string(40, 'a') + "!", "(a+)+$", "x",
       invalid + "regular expression is too complex for this text: match limit exceeded",
       std::string(40, 'a') + "!"},
  };
  // Contents are compared after the error rows too, so a message that is right but comes with a
  // changed file still fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    p.write("f.txt", c.content);
    EXPECT_EQ(pattern_replace("f.txt", c.pattern, c.repl), c.text);
    EXPECT_EQ(p.read("f.txt"), c.after);
  }
}

TEST(PatternReplace, DeadlineFrameAndLogLines) {
  ToolProject p;
  // One MiB of "ab" with no c in it: the pattern below runs along the repeats from one start after
  // another and can never succeed, so the search outlasts the limit.
  std::string line;
  for (int i = 0; i < 512 * 1024; ++i) line += "ab";
  p.write("long.txt", line);
  detail::set_deadline_seconds(0.2);
  LogCapture log;
  EXPECT_EQ(pattern_replace("long.txt", "(?:ab)*c", "x"),
            "Error: Invalid regular expression pattern: matching took longer than 0.2 seconds");
  // The short limit is lifted straight after the one call that needs it, so the later calls do not
  // run under it.
  detail::set_deadline_seconds(0);
  EXPECT_EQ(p.read("long.txt"), line);
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_EQ(pattern_replace("missing.txt", "a", "b"), "Error: File not found at 'missing.txt'");
  // The first two bytes of a three-byte UTF-8 sequence, hence a range of positions and "unexpected
  // end of data" rather than an invalid byte.
  p.write("bad.txt", "\xe2\x82");
  EXPECT_EQ(pattern_replace("bad.txt", "a", "b"),
            "An error occurred during find and replace in 'bad.txt': 'utf-8' codec can't decode "
            "bytes in position 0-1: unexpected end of data");
  // The log holds a line for the call with its arguments and a line for its result. A missing file
  // is logged as INFO, while the decoding failure is logged as ERROR.
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO] [TOOL] pattern_replace('missing.txt', 'a', 'b')\n"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] [TOOL] pattern_replace : Error: File not found at 'missing.txt'\n"),
            std::string::npos);
  EXPECT_NE(text.find("[ERROR] [TOOL] pattern_replace : An error occurred"), std::string::npos);
}

TEST(PatternReplace, CheckpointFirstThenNotFoundAndRecords) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("a.txt", "one");
  std::filesystem::create_directory(p.project.root() / "d");
  EXPECT_EQ(pattern_replace("d", "a", "b"), "Error: File not found at 'd'");
  EXPECT_TRUE(std::filesystem::is_directory(p.project.root() / "d"));
  // An invalid pattern changes nothing, but the prior version already went to the checkpoint.
  EXPECT_EQ(pattern_replace("a.txt", "(o", "b"),
            "Error: Invalid regular expression pattern: missing closing parenthesis at position 2");
  EXPECT_EQ(velkor::testing::TempProject::read(p.copy_of(id, "a.txt")), "one");
  // The checkpoint copy and the record are separate: the failed call left a copy but no modified
  // file.
  EXPECT_TRUE(p.record->modified_files().empty());
  // The template the tool gets is two backslashes and a 1, that is an escaped backslash and a
  // plain digit. The file therefore ends as \1 and not as the captured "n".
  EXPECT_EQ(pattern_replace("a.txt", "o(n)e", "\\\\1"),
            "Successfully performed 1 replacements in 'a.txt'.");
  EXPECT_EQ(p.read("a.txt"), "\\1");
  EXPECT_EQ(pattern_replace("./a.txt", ".+", "two"),
            "Successfully performed 1 replacements in './a.txt'.");
  EXPECT_EQ(p.read("a.txt"), "two");
  // Two changes later the checkpoint still holds the content from before the first one; a later
  // call must not overwrite that copy.
  EXPECT_EQ(velkor::testing::TempProject::read(p.copy_of(id, "a.txt")), "one");
  // One file however it is spelt.
  EXPECT_EQ(p.record->modified_files(), (std::vector<std::string>{"a.txt"}));
  // Arguments arrive as JSON values, so a wrong type is reported in Python's type names within the
  // tool's usual error frame.
  EXPECT_EQ(pattern_replace(5, "a", "b"),
            "An error occurred during find and replace in '5': argument 'filepath' must be a "
            "string, not int");
  EXPECT_EQ(pattern_replace("a.txt", "a", nullptr),
            "An error occurred during find and replace in 'a.txt': argument 'replace_string' must "
            "be a string, not NoneType");
}

}  // namespace
