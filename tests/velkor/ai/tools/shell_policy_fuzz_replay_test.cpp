// Replays the fuzz entry over seeds and their random mutations (a fixed seed, so every run sees
// the same inputs), and checks that the policy's time stays linear in the command's length.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/ai/tools/tool_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace ts = velkor::ai::tools::tool_support;

int feed(std::uint8_t config, const std::string& command) {
  std::string input(1, static_cast<char>(config));
  input += command;
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ShellPolicyFuzz, SeedsAndMutations) {
  const std::vector<std::string> seeds = {
      "ls -la | wc -l",
      "sed -n '/a/{p;q}' f",
      "find . -name '*.py' -print",
      "make test -k x",
      "echo \"$(id)\"",
      "sed 's/[[:space:]]/x/e' a",
      "uniq -f 1 a b",
      "ls 'x",
      "a\\",
      "ps axe",
      "sed -e 's/a/b/' -e",
      "sort -o",
      "sed --expression=p --line-length 5 f",
      "\xff\xfe",
      "grep -E \"a|b\" ; ls && cd x || true &",
      "sed 'y/ab/'",
      "echo \\$HOME \"\\$x\"",
  };
  const std::string alphabet = " \t\n'\"\\$`|&;<>()[]{}#-~!=/sedfindpsauxeiwWlo0123456789";
  std::mt19937 rng(12345);
  for (const auto& seed : seeds) {
    for (std::uint8_t c = 0; c < 4; ++c) feed(c, seed);
    for (int round = 0; round < 300; ++round) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        if (rng() % 3 == 0 && !s.empty() && pos < s.size()) {
          s.erase(pos, 1);
        } else {
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        }
      }
      feed(static_cast<std::uint8_t>(rng() % 4), s);
    }
  }
}

// The best of three runs, so a busy machine does not decide the test.
double seconds_for(const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ts::is_command_blocked(command);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

TEST(ShellPolicyFuzz, TimeStaysLinear) {
  for (const std::string& chunk : std::vector<std::string>{
           "sed -n 's/[/]/x/g;p' a | ", "grep \"a b\" 'c d' \\e ", "x;y ", "sed -e p -e 1d "}) {
    std::string small, large;
    while (small.size() < 64 * 1024) small += chunk;
    for (int i = 0; i < 10; ++i) large += small;
    const double t_small = std::max(seconds_for(small), 1e-4);
    const double t_large = seconds_for(large);
    // Ten times the text; a quadratic scan would take a hundred times as long.
    EXPECT_LT(t_large, 30 * t_small + 0.05) << chunk;
  }
}

}  // namespace
