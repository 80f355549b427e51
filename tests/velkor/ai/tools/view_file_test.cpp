/*
 * Drives the view_file tool against real files in a temporary project and compares its whole
 * answer: file text, truncation note or error string. Most tests go through the app_tools wrapper,
 * while the last calls the tool itself on a worker thread, as a tool round does. Failures come
 * back as text too, so the checks compare strings and expect no exceptions. The read buffer size
 * set through detail::set_buffer_size outlives a test, so tests that shrink it set it to 0 again
 * at the end. Log lines and progress prints are checked separately, because they reach their
 * readers by different routes.
 */
#include "velkor/ai/tools/view_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/app_tools.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

using velkor::ai::tools::view_file::Json;
using velkor::testing::app_tools::view_file;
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
  // Exactly 2000 lines fit the default range, so there is no note and the final newline stays.
  EXPECT_EQ(view_file("exact.txt"), numbered(2000));
  EXPECT_EQ(view_file("short.txt", 300, 310), "");
  EXPECT_EQ(view_file("empty.txt"), "");
  // A start below 1 counts as 1, and a float with a whole value such as 5.0 passes as an integer.
  EXPECT_TRUE(view_file("short.txt", -4, 1).starts_with("line 1\n\n[--- File content truncated"));
  EXPECT_TRUE(view_file("short.txt", 5.0, 5).starts_with("line 5\n\n[--- File content truncated"));
  // A negative end is raised to 0 before the comparison, which is why the message says 0 and not
  // -3.
  EXPECT_EQ(view_file("short.txt", 1, -3), "ERROR: end_line (0) is less than start_line (1).");
  // The range is checked before the file is looked up, so a missing file with a reversed range
  // reports the range.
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
  // The program's own folder is not the models' to read, as it is not theirs to change.
  EXPECT_EQ(view_file(".velkor/config.json"),
            "Error getting file contents: Path '.velkor/config.json' lies inside .git/ or "
            ".velkor/, where the tools do not read files.");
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
  // The call is logged before its arguments are checked, so the refused string "5" still shows up
  // here, without quotes.
  EXPECT_NE(text.find("[INFO] [TOOL] view_file(cr.txt, 5, 2000)\n"), std::string::npos);
  EXPECT_EQ(view_file("cr.txt", 3, 2), "ERROR: end_line (2) is less than start_line (3).");
  // The log is read afresh, since the copy in text was taken before this call.
  EXPECT_NE(log.text().find("[INFO] [TOOL] view_file : ERROR: end_line (2) is less than "
                            "start_line (3).\n"),
            std::string::npos);
  // The progress lines go to the loop; one turn delivers them: only the read that worked.
  velkor::platform::runtime::run_until_complete(
      []() -> velkor::platform::runtime::Async<void> { co_return; }());
  EXPECT_EQ(p.app.prints,
            (std::vector<velkor::testing::FakeApp::Print>{{"Studying file `cr.txt`", "default"}}));
}

TEST(ViewFile, SmallBuffersGiveTheSameText) {
  ToolProject p;
  // The literal is split after \xbf because c, a and f are hex digits and would be taken into the
  // escape. The two-byte and three-byte characters get cut by the smaller buffers, and the leading
  // byte order mark must survive.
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

TEST(ViewFile, InvalidUtf8AtEveryBufferSize) {
  ToolProject p;
  // The vectors, one that fails after CRs, and a valid file of the same shape as a control.
  auto vectors = velkor::testing::decode_vectors();
  // Positions count raw bytes, with both halves of a CR LF: "ok", CR, LF, "ok" and CR fill 0 to 6,
  // so 0x80 is at 7.
  vectors.push_back(
      {"ok\r\nok\r\x80", "'utf-8' codec can't decode byte 0x80 in position 7: invalid start byte"});
  vectors.push_back({"\xf4\x8f\xbf\xbf\r\n", ""});
  LogCapture log;
  for (const auto& v : vectors) {
    p.write("f.txt", v.bytes);
    for (std::size_t size : {1, 2, 3, 7, 0}) {
      SCOPED_TRACE(v.error + " / " + std::to_string(size));
      detail::set_buffer_size(size);
      const std::string text = view_file("f.txt", 1, 1);
      // An empty error marks a valid file. The expected text is fixed to the control's bytes, so
      // another valid vector added to the list would fail here.
      if (v.error.empty())
        EXPECT_EQ(text, "\xf4\x8f\xbf\xbf\n");
      else
        EXPECT_EQ(text, "Error getting file contents: " + v.error);
      EXPECT_EQ(p.read("f.txt"), v.bytes);
    }
  }
  detail::set_buffer_size(0);
  EXPECT_NE(log.text().find("[INFO] [TOOL] view_file : Error getting file contents: 'utf-8' codec "
                            "can't decode byte 0xff in position 1: invalid start byte\n"),
            std::string::npos);
}

TEST(ViewFile, CarriageReturnsAtEveryBufferBoundary) {
  ToolProject p;
  // CR LF pairs and lone CRs at every offset, so that with each buffer size some CR ends a
  // buffer and its LF (or the next line) starts the next one.
  std::string bytes, expected;
  for (int i = 0; i < 9; ++i) {
    // Odd lengths end in CR LF and even ones in a lone CR. The last round ends in a lone CR, so
    // the extra CR added after the loop follows it directly and must make an empty tenth line.
    bytes += std::string(static_cast<std::size_t>(i), 'x') + (i % 2 ? "\r\n" : "\r");
    expected += std::string(static_cast<std::size_t>(i), 'x') + "\n";
  }
  bytes += "\r";
  expected += "\n";
  p.write("f.txt", bytes);
  for (std::size_t size : {1, 2, 3, 4, 5, 7, 0}) {
    detail::set_buffer_size(size);
    EXPECT_EQ(view_file("f.txt"), expected) << size;
    EXPECT_EQ(view_file("f.txt", 10, 10), "\n") << size;  // the final lone CR is line 10
  }
  detail::set_buffer_size(0);
}

TEST(ViewFile, AFileAppendedToWhileItIsReadStillEnds) {
  ToolProject p;
  p.write("grow.txt", numbered(100));
  const std::string path = (p.project.root() / "grow.txt").string();
  std::atomic<bool> stop{false};
  std::atomic<long> appended{0};
  // Another writer keeps appending; a cap keeps the disk safe should the read never end.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string chunk(4095, 'm');
    // Each append is one line of 4096 bytes, so the appended count is also a line count, and the
    // cap stops the file at about 82 MB.
    while (!stop.load() && appended.load() < 20'000) {
      if (::write(fd, (chunk + "\n").data(), chunk.size() + 1) < 0 && errno != EINTR) break;
      ++appended;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::close(fd);
  });
  while (appended.load() < 10) std::this_thread::yield();
  detail::set_buffer_size(7);  // slower than the writer: only the size at open ends the read
  const std::string text = view_file("grow.txt", 1, 2);
  // Sampled before stop is set: had the writer already reached its cap, the read could have ended
  // merely because the file stopped growing.
  const bool writer_still_running = appended.load() < 20'000;
  stop = true;
  writer.join();
  detail::set_buffer_size(0);
  EXPECT_TRUE(writer_still_running);
  EXPECT_TRUE(text.starts_with("line 1\nline 2\n\n[--- File content truncated by velkor ---]\n"))
      << text.substr(0, 200);
  const auto at = text.find("Total lines in file: ");
  // An ASSERT leaves the test at once, so it stands after the join; destroying a thread that is
  // still joinable would terminate the program.
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of "Total lines in file: ".
  const long total = std::stol(text.substr(at + 21));
  // 100 lines were there at first and at least 10 more before the read began. The upper bound is
  // strict because lines appended after the open must not be counted.
  EXPECT_GE(total, 110);
  EXPECT_LT(total, 100 + appended.load());
}

TEST(ViewFile, ProgressLineOfAVerboseGoal) {
  ToolProject p;
  p.record->verbose = true;
  p.write("f.txt", "x\n");
  // On a worker, as the tool round runs it, with the application handed in.
  auto run = [&p](Json path) {
    return velkor::platform::runtime::run_until_complete(
        velkor::platform::runtime::to_thread([&p, path = std::move(path)] {
          return velkor::ai::tools::view_file::view_file(p.app, path);
        }));
  };
  EXPECT_EQ(run("f.txt"), "x\n");
  EXPECT_EQ(p.app.prints,
            (std::vector<velkor::testing::FakeApp::Print>{{"Studying file `f.txt`", "default"}}));
  // Cleared so that the final check sees only what the two failing reads print.
  p.app.prints.clear();
  run("missing.txt");
  run("../f.txt");
  EXPECT_TRUE(p.app.prints.empty());
}

}  // namespace
