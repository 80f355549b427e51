/*
 * Checks how a MIME type is found from content bytes or from a file name, and how content is
 * sorted into text and typed data. The content tests call mime_from_content from one thread and
 * from many, because the libmagic handles behind it are shared between threads and closed when
 * idle. The text tests fix which bytes count as text and where the sniff window ends. The handle
 * test changes the shared idle time and leaves it at 2000 ms, so tests that run after it in the
 * same process see that value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::platform::misc {
namespace {

TEST(FileTypes, ContentDetection) {
  // The explicit lengths keep the NUL bytes. Built from the literal alone, the PNG string would
  // end after its 8 signature bytes; 33 covers those, the chunk's length and name (4 + 4), 13 data
  // bytes and a 4-byte checksum.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},  // empty content is not recognised
      {"plain words\n", "text/plain"},
      {"#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"{\"a\": 1}", "application/json"},
      // The signature and a one-pixel IHDR chunk: libmagic wants the chunk, not zeros.
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde",
                   33),
       "image/png"},
      {std::string("\x00\x01\x02\xff", 4), "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(mime_from_content(bytes), type) << bytes;
}

TEST(FileTypes, OnlyTheLeadingBytesAreLookedAt) {
  // A huge text whose tail is binary still reads as text: the tail lies beyond the sniff window.
  std::string bytes(MIME_SNIFF_BYTES, 'a');
  // The first NUL has index MIME_SNIFF_BYTES, so a window one byte wider would already take it in.
  bytes += std::string(1000, '\0');
  EXPECT_EQ(mime_from_content(bytes), "text/plain");
}

TEST(FileTypes, ContentDetectionOnManyThreads) {
  std::atomic<int> text{0};
  // The workers only count matches. The total is compared once, after parallel_for has returned,
  // and reaches 64 only if each call ran and got the right type.
  runtime::parallel_for(64, 8, [&](std::size_t) {
    if (mime_from_content("hello\n") == "text/plain") ++text;
  });
  EXPECT_EQ(text, 64);
}

TEST(FileTypes, ThreadsShareABoundedSetOfHandlesThatCloseWhenIdle) {
  // Short enough for the closing to be seen within the 2 second deadline below.
  detail::set_magic_idle_time(std::chrono::milliseconds(100));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde",
                   33),
       "image/png"},
      {std::string("\x00\x01\x02\xff", 4), "application/octet-stream"},
      {"plain words\n", "text/plain"},
      {"#!/bin/sh\necho hi\n", "text/x-shellscript"},
  };
  std::atomic<int> right{0};
  std::atomic<std::size_t> most_open{0};
  constexpr int THREADS = 12;
  constexpr int EACH = 40;
  {
    // The block around the threads matters: leaving it destroys the jthreads, which joins them, so
    // the totals below are final when read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < EACH; ++i) {
          // Adding t gives neighbouring threads different contents at the same step, so a result
          // mixed up between threads would show as a wrong type.
          const auto& [bytes, type] = cases[static_cast<std::size_t>(t + i) % cases.size()];
          if (mime_from_content(bytes) == type) ++right;
          const std::size_t open = detail::magic_handles_open();
          std::size_t seen = most_open.load();
          // Raises the shared maximum without a lock. A failed exchange reloads seen: with open 3
          // and seen 2, another thread storing 4 makes seen 4 and ends the loop.
          while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(right, THREADS * EACH);
  EXPECT_GE(most_open.load(), 1u);
  EXPECT_LE(most_open.load(), detail::MAGIC_HANDLES_MAX);
  // Idle, every handle is closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Handles close some time after their last use, so the count is polled, not read once.
  while (detail::magic_handles_open() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detail::magic_handles_open(), 0u);
  // A later detection opens one again.
  detail::set_magic_idle_time(std::chrono::milliseconds(2000));
  // With the longer idle time, the handle opened here is still open when it is counted on the next
  // line.
  EXPECT_EQ(mime_from_content(cases[0].first), cases[0].second);
  EXPECT_EQ(detail::magic_handles_open(), 1u);
}

TEST(FileTypes, TextTest) {
  using namespace std::string_literals;
  // One byte short of the window, so the first byte of a two-byte character appended to it is the
  // last one inside and its second byte falls outside.
  const std::string full(MIME_SNIFF_BYTES - 1, 'a');
  // Some literals are split because a hex escape swallows all hex digits after it: \x01 followed
  // by b would become the single byte 0x1b. A sequence cut by the window's end is still text, but
  // the same cut in a short content is not, since there the content really ends.
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"empty", "", true},
      {"ASCII", "int main() { return 0; }\n", true},
      {"UTF-8 in several scripts", "h\xc3\xa9llo \xd0\x9f \xe4\xbd\xa0 \xf0\x9f\x8c\x8d", true},
      {"a BOM", "\xef\xbb\xbfx", true},
      {"the controls text holds", "\b\t\n\v\f\r\x1b[0m", true},
      {"NUL", "a\0b"s, false},
      {"another C0 control",
       "a\x01"
       "b",
       false},
      {"bell", "a\x07", false},
      {"DEL", "a\x7f", false},
      {"a C1 control",
       "a\xc2\x85"
       "b",
       false},
      {"no-break space (C2 A0) is text",
       "a\xc2\xa0"
       "b",
       true},
      {"Latin-1", "caf\xe9", false},
      {"overlong", "\xc0\xafx", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut at the end of a short content", "abc\xc3", false},
      {"cut at the end of a full window", full + "\xc3\xa9", true},
      {"invalid at the end of a full window", full + "\xff", false},
      {"a control past the window", full + "a" + "\x01", true},
      {"a control in the last word", std::string(13, 'a') + "\x02", false},
  };
  for (const auto& [name, bytes, text] : cases) EXPECT_EQ(is_text_content(bytes), text) << name;
}

TEST(FileTypes, ContentTypeRunsLibmagicOnlyForWhatIsNotText) {
  using Kind = ContentType::Kind;
  EXPECT_EQ(content_type(""), ContentType{});
  // The same script gets text/x-shellscript from mime_from_content; here text is settled first and
  // carries an empty type.
  EXPECT_EQ(content_type("#!/bin/sh\necho hi\n"), (ContentType{Kind::TEXT, ""}));
  EXPECT_EQ(content_type(std::string("a\0b", 3)),
            (ContentType{Kind::TYPED, "application/octet-stream"}));
  // Formats whose leading bytes pass the text test go to libmagic by their signature.
  EXPECT_EQ(content_type("!<arch>\nhello.txt/      0           0     0     644     6         `\n"
                         "hello\n"),
            (ContentType{Kind::TYPED, "application/x-archive"}));
  EXPECT_EQ(content_type("%PDF-1.4\n%%EOF\n"), (ContentType{Kind::TYPED, "application/pdf"}));
}

TEST(FileTypes, NameGuess) {
  // Only the last suffix counts, in any case: archive.tar.gz is gzip. A dot in a folder name, or
  // one that starts the file name, begins no suffix.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.ts", "application/typescript"},
      {"b.TSX", "application/typescript"},
      {"c.rs", "text/x-rust"},
      {"d.go", "text/x-go"},
      {"e.toml", "application/toml"},
      {"f.yml", "application/yaml"},
      {"g.py", "text/x-python"},
      {"dir.d/h.png", "image/png"},
      {"noext", std::nullopt},
      {".hidden", std::nullopt},
      {"x.unknownsuffix", std::nullopt},
      {"archive.tar.gz", "application/gzip"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_from_name(name), type) << name;
}

}  // namespace
}  // namespace velkor::platform::misc
