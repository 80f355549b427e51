// Replays the decoder's fuzz entry over seeds and seeded random mutations of them, so every run
// checks the same inputs without libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The cast is needed because std::string holds char while the entry takes bytes; the explicit
// length keeps NULs that mutations put in.
int feed(const std::string& s) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(KeyDecoderFuzz, SeedsAndMutations) {
  const std::vector<std::string> seeds = {
      "abc\r\n\t\x7f\x08",
      "\x1b[A\x1bOQ\x1b[1;5C\x1b[15~\x1b[Z",
      "\x1b[13;5u\x1b[27;5;13~\x1b[115;5:3u",
      "\x1b[200~pasted\r\nline\x1b[31m\x1b[201~",
      "\x1b[<64;10;5M\x1b[M`!!",
      "\x1b[?1;2c\x1b[?0u\x1b[?2026;2$y",
      "\x1b]52;c;SGVsbG8=\x07\x1bP1$r\x1b\\",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\xa4\x98\xff\xc3",
      "\x1b\x1b[A\x1b\r\x1b",
      std::string("\x1b[") + std::string(100, '1') + "A",
      "\x1b[97:27;2u",
      "\x1b[97:10;2u",
  };
  // One generator runs through all seeds, so adding or reordering a seed changes the mutations of
  // those after it.
  std::mt19937 rng(20241215);
  for (const auto& s : seeds) {
    velkor::test_support::save_fuzz_seed(s);
    // The entry returns 0 on every path and traps on a broken property, so a failure kills the
    // test program instead of failing this expectation.
    EXPECT_EQ(feed(s), 0);
    for (int round = 0; round < 300; ++round) {
      std::string m = s;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which appends on insert; erase and overwrite skip that
        // value, so a round can make fewer edits than drawn.
        std::size_t at = m.empty() ? 0 : rng() % (m.size() + 1);
        char byte = static_cast<char>(rng() % 256);
        switch (rng() % 3) {
          case 0:
            m.insert(at, 1, byte);
            break;
          case 1:
            if (at < m.size()) m.erase(at, 1);
            break;
          default:
            if (at < m.size()) m[at] = byte;
        }
      }
      EXPECT_EQ(feed(m), 0);
    }
  }
}

}  // namespace
