#include "velkor/ai/tools/view_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

using velkor::ai::tools::view_file::Json;
using velkor::ai::tools::view_file::view_file;
namespace detail = velkor::ai::tools::view_file::detail;
using velkor::testing::LogCapture;
using velkor::testing::ToolProject;

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(ViewFile, RangesAndTheTruncationNote) {
  ToolProject p;
  p.write("big.txt", numbered(2500));
  p.write("exact.txt", numbered(2000));
  p.write("short.txt", numbered(250));
  p.write("blank.txt", "a\n\n\nb\n");
  p.write("empty.txt", "");
  std::string first2000 = numbered(2000);
  first2000.pop_back();
  EXPECT_EQ(view_file("big.txt"),
            first2000 +
                "\n\n[--- File content truncated by velkor ---]\nLines read: 2000 (from line 1 to "
                "2000)\nRemaining lines in file: 500\nTotal lines in file: 2500\n\nCall view_file "
                "again with updated start_line and end_line parameters to read more of the file.");
  EXPECT_EQ(view_file("exact.txt"), numbered(2000));
  EXPECT_EQ(view_file("short.txt", 300, 310), "");
  EXPECT_EQ(view_file("empty.txt"), "");
  EXPECT_TRUE(view_file("short.txt", -4, 1).starts_with("line 1\n\n[--- File content truncated"));
  EXPECT_TRUE(view_file("short.txt", 5.0, 5).starts_with("line 5\n\n[--- File content truncated"));
  EXPECT_EQ(view_file("short.txt", 1, -3), "ERROR: end_line (0) is less than start_line (1).");
  EXPECT_EQ(view_file("missing.txt", 10, 5), "ERROR: end_line (5) is less than start_line (10).");
  EXPECT_TRUE(view_file("blank.txt", 1, 3).starts_with("a\n\n[--- File content truncated"));
  EXPECT_EQ(view_file("short.txt", 249, 1'000'000'000'000'000'000.0), "line 249\nline 250\n");
}

TEST(ViewFile, FailuresAndLogLines) {
  ToolProject p;
  p.record->verbose = true;
  p.write("cr.txt", "a\rb\r\nc");
  p.write("bad.txt", numbered(10) + "\xff");
  p.write("dir/x.txt", "x");
  p.write(".velkor/config.json", "{}");
  LogCapture log;
  EXPECT_EQ(view_file("cr.txt"), "a\nb\nc");
  EXPECT_EQ(view_file("missing.txt"), "File not found: missing.txt");
  EXPECT_EQ(view_file("dir"), "Error getting file contents: [Errno 21] Is a directory: '" +
                                  (p.project.root() / "dir").string() + "'");
  EXPECT_EQ(view_file("bad.txt", 1, 2),
            "Error getting file contents: 'utf-8' codec can't decode byte 0xff in position 71: "
            "invalid start byte");
  EXPECT_EQ(view_file(".velkor/config.json"), "{}");
  EXPECT_EQ(view_file("../x"),
            "Error getting file contents: Path '../x' leads outside the project directory.");
  EXPECT_EQ(view_file("cr.txt", "5"),
            "Error getting file contents: argument 'start_line' must be an integer, not str");
  for (const Json& bad : {Json(nullptr), Json(true), Json(5.5)})
    EXPECT_TRUE(view_file("cr.txt", bad).find("must be an integer, not") != std::string::npos);
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO] [TOOL] view_file(cr.txt, 1, 2000)\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] [TOOL] view_file : 3 lines read from 'cr.txt'\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] [TOOL] view_file : File not found: missing.txt\n"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] [TOOL] view_file(cr.txt, 5, 2000)\n"), std::string::npos);
}

TEST(ViewFile, SmallBuffersGiveTheSameText) {
  ToolProject p;
  p.write("f.txt",
          "\xef\xbb\xbf"
          "caf\xc3\xa9\r\n\xe2\x82\xac\r\rz");
  const std::string expected = view_file("f.txt");
  EXPECT_EQ(expected,
            "\xef\xbb\xbf"
            "caf\xc3\xa9\n\xe2\x82\xac\n\nz");
  for (std::size_t size : {1, 2, 3, 7}) {
    detail::set_buffer_size(size);
    EXPECT_EQ(view_file("f.txt"), expected) << size;
  }
  detail::set_buffer_size(0);
}

}  // namespace
