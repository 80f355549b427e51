#include <gtest/gtest.h>

#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::platform::misc {
namespace {

TEST(FileTypes, ContentDetection) {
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
  bytes += std::string(1000, '\0');
  EXPECT_EQ(mime_from_content(bytes), "text/plain");
}

TEST(FileTypes, ContentDetectionOnManyThreads) {
  std::atomic<int> text{0};
  runtime::parallel_for(64, 8, [&](std::size_t) {
    if (mime_from_content("hello\n") == "text/plain") ++text;
  });
  EXPECT_EQ(text, 64);
}

TEST(FileTypes, NameGuess) {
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
